# Type stub of quorvex.pwl.
from os import PathLike
from typing import Any, Dict, Optional, Sequence, Union

import numpy as np
import numpy.typing as npt

SEGMENT_DTYPE: np.dtype[Any]

class GnaSlope:
    @property
    def slope(self) -> float: ...
    @property
    def scale(self) -> int: ...
    @property
    def scale_index(self) -> int: ...

def design(kind: str, in_scale: float, out_scale: float, **kwargs: float) -> npt.NDArray[np.void]: ...
def gna_slope(slope: float, in_scale: float, out_scale: float) -> GnaSlope: ...
def evaluate(
    table: npt.ArrayLike, x: npt.ArrayLike, in_scale: Optional[float] = None, out_scale: Optional[float] = None
) -> npt.NDArray[Any]: ...
def measure(
    kind: str, in_scale: float, out_scale: float, range: Optional[Sequence[float]] = None, **kwargs: float
) -> Dict[str, Any]: ...
def plot(
    kind: str,
    in_scale: float,
    out_scale: float,
    path: Union[str, "PathLike[str]"],
    range: Optional[Sequence[float]] = None,
    **params: float,
) -> Dict[str, Any]: ...
