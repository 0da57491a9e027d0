# Type stub of quorvex.pwl.
from typing import Any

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
