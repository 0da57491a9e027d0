# Type stub of the quorvex package.
from os import PathLike
from types import TracebackType
from typing import Any, Dict, List, Mapping, Optional, Sequence, Tuple, Type, Union, overload

import numpy as np
import numpy.typing as npt

from . import builder as builder
from . import pwl as pwl

__version__: str

Path = Union[str, "PathLike[str]"]
Descriptor = Union["DeviceTensor", Dict[str, Any], None]
ActivationLike = Union["Activation", Dict[str, Any], str, int, None]

class Error(RuntimeError):
    """An error of the quorvex runtime; str(e) is the library's text."""

class ModelFileError(Error):
    """A model file that cannot be read; str(e) starts with its path."""

class NotFoundError(Error, KeyError):
    """A tensor or operator name that is not there; str(e) is the library's text."""

class OnnxImportError(Error):
    """An ONNX model that the import refuses or cannot read."""

class DeviceTensor:
    """Where and how one device holds a tensor."""
    device_type: str
    shape: List[int]
    data_type: str
    layout: str
    scale_factor: float
    raw_bytes: int
    tensor_bytes: int
    offset: int
    @overload
    def __init__(self) -> None: ...
    @overload
    def __init__(
        self,
        device: str,
        shape: Sequence[int],
        data_type: str,
        layout: str,
        scale_factor: float = 0.0,
        offset: int = 0,
        raw_bytes: Optional[int] = None,
        tensor_bytes: Optional[int] = None,
    ) -> None: ...
    def calculate_bytes(self, device: str) -> int: ...
    def to_dict(self) -> Dict[str, Any]: ...

class Activation:
    """The activation of a convolution."""
    type: int
    params: List[float]
    aux: int
    def __init__(self, type: Union[str, int] = "NONE", params: Sequence[float] = [], aux: int = 0) -> None: ...

class TensorInfo:
    """A graph input or output: name, shape of one step's array, dtype."""
    @property
    def name(self) -> str: ...
    @property
    def shape(self) -> Tuple[int, ...]: ...
    @property
    def dtype(self) -> np.dtype[Any]: ...

class Runner:
    """A quorvex runner: a streaming graph, its two device pools and its operators."""
    def __init__(self, name: str, ware: str) -> None: ...
    @property
    def name(self) -> str: ...
    @property
    def ware(self) -> str: ...
    @property
    def closed(self) -> bool: ...
    def close(self) -> None: ...
    def __enter__(self) -> "Runner": ...
    def __exit__(
        self,
        exc_type: Optional[Type[BaseException]],
        exc: Optional[BaseException],
        traceback: Optional[TracebackType],
    ) -> None: ...
    def info(self) -> str: ...
    @property
    def metadata(self) -> Dict[str, Any]: ...
    def set_metadata(self, metadata: Union[Dict[str, Any], str]) -> None: ...
    @property
    def inputs(self) -> List[TensorInfo]: ...
    @property
    def outputs(self) -> List[TensorInfo]: ...
    def reset(self, stream: Optional[int] = None) -> None: ...
    def execute(self, device: str, step: Optional[int] = None) -> None: ...
    def save(self, path: Path) -> None: ...
    def load(self, path: Path) -> None: ...
    def alloc_memory(self, gna2_bytes: int, dnnl_bytes: int) -> None: ...
    def add_tensor(self, name: str, gna2: Descriptor = None, dnnl: Descriptor = None) -> None: ...
    def add_pwl_tensor(self, name: str, segment_count: int, offset: int) -> None: ...
    @property
    def tensor_names(self) -> List[str]: ...
    @property
    def operator_names(self) -> List[str]: ...
    def get_tensor_current_device(self, name: str) -> str: ...
    def set_tensor_current_device(self, name: str, device: str) -> None: ...
    def tensor_on_device(self, name: str, device: str) -> None: ...
    def get_tensor_device_tensor(self, name: str, device: str) -> DeviceTensor: ...
    def get_tensor_raw_bytes(self, name: str, device: str) -> int: ...
    def get_tensor_tensor_bytes(self, name: str, device: str) -> int: ...
    def add_operator_Conv1D(
        self, name: str, start_step: int, src: str, dst: str, weights: str, bias: str, pwl: str,
        stride: int, paddings: Sequence[int], activation: ActivationLike = None,
    ) -> None: ...
    def add_operator_BatchedConv1D(
        self, name: str, start_step: int, src: str, dst: str, weights: str, bias: str, pwl: str,
        src_transposed: str, weights_transposed: str, stride: int, paddings: Sequence[int],
        activation: ActivationLike = None,
    ) -> None: ...
    def add_operator_Pad1D(
        self, name: str, start_step: int, src: str, dst: str, axis: str, paddings: Sequence[int]
    ) -> None: ...
    def add_operator_Add(
        self, name: str, start_step: int, src0: str, src1: str, dst: str, w0: str, b0: str, w1: str,
        b1: str, pwl: str,
    ) -> None: ...
    def tensor(self, name: str, device: str) -> npt.NDArray[Any]: ...
    def run(
        self,
        inputs: Mapping[str, npt.ArrayLike],
        steps: int = 0,
        device: Optional[str] = None,
        outputs: Optional[Union[List[str], Tuple[str, ...]]] = None,
        reset: bool = False,
        keep_current: bool = False,
        layout: Optional[str] = None,
    ) -> Dict[str, npt.NDArray[Any]]: ...
    def describe(self) -> Dict[str, Any]: ...

def load(path: Path, ware: str = "GNA_SW") -> Runner: ...
def import_onnx(
    path: Union[Path, bytes, bytearray, memoryview, Any],
    stream: bool = False,
    calibration: Optional[npt.ArrayLike] = None,
    input_range: float = 1.0,
    ware: str = "GNA_SW",
    length: int = 0,
    layout: Optional[str] = None,
    classes: Optional[Sequence[str]] = None,
    frontend: Optional[Union[str, Dict[str, Any]]] = None,
    operating_points: Optional[Union[str, List[Dict[str, Any]]]] = None,
    streams: int = 1,
) -> Tuple[Runner, Dict[str, Any]]: ...
def gna2_device_get_count() -> int: ...
def gna2_device_get_version(index: int) -> int: ...
def dnnl_engine_get_count() -> int: ...
def set_cpu_threads(threads: int) -> None: ...

def get_available_wares(describe: bool = False) -> Any: ...

class NodeArg:
    """An input or output as ONNX Runtime's NodeArg shows it."""
    name: str
    shape: List[Union[int, str]]
    type: str
    def __init__(self, name: str, shape: List[Union[int, str]], type: str) -> None: ...

class InferenceSession:
    """ONNX Runtime's InferenceSession on a quorvex Runner."""
    report: Optional[Dict[str, Any]]
    def __init__(
        self,
        path_or_bytes: Union[Path, bytes, bytearray, memoryview, Runner, Any],
        sess_options: Any = None,
        providers: Optional[Sequence[Union[str, Tuple[str, Dict[str, Any]]]]] = None,
        provider_options: Any = None,
        *,
        calibration: Optional[npt.ArrayLike] = None,
        stream: bool = False,
        input_range: float = 1.0,
        length: int = 0,
        layout: Optional[str] = None,
    ) -> None: ...
    @property
    def runner(self) -> Runner: ...
    def get_inputs(self) -> List[NodeArg]: ...
    def get_outputs(self) -> List[NodeArg]: ...
    def get_providers(self) -> List[str]: ...
    def get_provider_options(self) -> Dict[str, Dict[str, Any]]: ...
    def get_modelmeta(self) -> Any: ...
    def run(
        self,
        output_names: Optional[Sequence[str]],
        input_feed: Mapping[str, npt.ArrayLike],
        run_options: Any = None,
    ) -> List[npt.NDArray[Any]]: ...
