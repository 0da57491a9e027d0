from os import PathLike
from typing import Any, Dict, List, Mapping, Optional, Sequence, Union

import numpy as np

from . import Runner

_Path = Union[str, "PathLike[str]"]

def evaluate(
    model: Union[_Path, Runner],
    inputs: Union[_Path, Sequence[Union[_Path, np.ndarray]], Mapping[str, Union[_Path, np.ndarray]]],
    wares: Optional[Union[str, Sequence[str]]] = ...,
    reference: Optional[str] = ...,
    labels: Optional[Union[_Path, Mapping[str, Any]]] = ...,
    threshold: Optional[Union[float, str]] = ...,
    smooth: int = ...,
    step_seconds: float = ...,
    client: Any = ...,
    retries: int = ...,
    sweep: bool = ...,
    target_fa_per_hour: Optional[float] = ...,
    refractory_ms: float = ...,
    hit_window_ms: float = ...,
    plot: Optional[_Path] = ...,
    plot_files: Optional[Sequence[_Path]] = ...,
    plot_curve: Optional[_Path] = ...,
) -> Dict[str, Any]: ...
def main(argv: Optional[List[str]] = ...) -> int: ...
