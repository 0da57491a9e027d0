from os import PathLike
from typing import Any, Dict, List, Mapping, NamedTuple, Optional, Sequence, Tuple, Union

import numpy as np
import numpy.typing as npt

from . import Runner

def frontend(
    rate: int = 16000,
    *,
    window: int = ...,
    hop: int = ...,
    fft: int = ...,
    bands: int = ...,
    low_hz: float = ...,
    high_hz: float = ...,
    floor: float = ...,
    log: bool = ...,
    warp: float = ...,
    mean: Optional[npt.ArrayLike] = ...,
    std: Optional[npt.ArrayLike] = ...,
) -> Dict[str, Any]: ...
def log_mel(samples: npt.ArrayLike, rate: int = 16000, **params: Any) -> npt.NDArray[np.float32]: ...
def read(path: Union[str, PathLike], rate: Optional[int] = None) -> Tuple[npt.NDArray[np.float32], int]: ...

class LogMel:
    def __init__(self, rate: int = 16000, **params: Any) -> None: ...
    @property
    def frontend(self) -> Dict[str, Any]: ...
    def push(self, samples: npt.ArrayLike) -> npt.NDArray[np.float32]: ...
    def reset(self) -> None: ...

class Detection(NamedTuple):
    time: float
    keyword: str
    score: float
    step: int

class Spotter:
    def __init__(
        self,
        runner: Runner,
        threshold: Optional[Union[float, str, Mapping[str, float]]] = None,
        smooth: Optional[int] = None,
        target_fa_per_hour: Optional[float] = None,
    ) -> None: ...
    @property
    def sample_rate(self) -> int: ...
    @property
    def classes(self) -> List[str]: ...
    @property
    def thresholds(self) -> Dict[str, float]: ...
    @property
    def smooth(self) -> int: ...
    @property
    def seconds(self) -> float: ...
    def feed(self, samples: npt.ArrayLike) -> List[Detection]: ...
    def reset(self) -> None: ...
