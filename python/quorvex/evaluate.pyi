from os import PathLike
from typing import Any, Dict, List, Optional, Sequence, Union

_Path = Union[str, "PathLike[str]"]

def evaluate(
    model: _Path,
    inputs: _Path,
    wares: Optional[Sequence[str]] = ...,
    reference: Optional[str] = ...,
    labels: Optional[_Path] = ...,
    threshold: Optional[float] = ...,
    smooth: int = ...,
    step_seconds: float = ...,
    client: Any = ...,
    retries: int = ...,
) -> Dict[str, Any]: ...
def main(argv: Optional[List[str]] = ...) -> int: ...
