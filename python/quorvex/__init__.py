"""quorvex: streaming 1-D neural-network graphs on the GNA accelerator and the CPU.

A Runner holds a graph (tensors and the operators Add, Conv1D, BatchedConv1D and Pad1D),
one memory pool per device and the operators lowered for both devices: 'GNA2', the
accelerator (or its software emulation, ware 'GNA_SW'), and 'DNNL', the CPU through
oneDNN. Typical use::

    import numpy as np, quorvex
    runner = quorvex.load("kws.qvm", ware="GNA_SW")
    print(runner.inputs, runner.outputs)      # names, shapes of one step, dtypes
    outputs = runner.run({"x": np.load("x.npy")}, steps=16)   # continues the stream
    outputs = runner.run({"x": np.load("x.npy")}, steps=16, reset=True)  # a fresh one
    table = quorvex.pwl.design("sigmoid", in_scale=2048.0, out_scale=16384.0)

    session = quorvex.InferenceSession("model.onnx", providers=["DNNL"])   # ONNX Runtime's way
    (y,) = session.run(None, {"x": batch})     # (N, C, L) in, (N, K, L) out

Errors: TypeError, ValueError or OverflowError naming the parameter for bad arguments;
quorvex.Error (a RuntimeError) for the runtime's checks, with the library's text;
quorvex.NotFoundError (a quorvex.Error and a KeyError) for a tensor or operator name that is
not there; FileNotFoundError, IsADirectoryError, PermissionError for a model path that cannot
be opened; quorvex.ModelFileError (a quorvex.Error) naming the file for one that cannot be
read; MemoryError when memory runs out.
"""

from ._core import (
    __version__,
    Activation,
    DeviceTensor,
    Error,
    ModelFileError,
    NotFoundError,
    OnnxImportError,
    Runner,
    TensorInfo,
    dnnl_engine_get_count,
    gna2_device_get_count,
    gna2_device_get_version,
    import_onnx,
    load,
    set_cpu_threads,
)
from . import audio, builder, pwl
from .session import InferenceSession, NodeArg, get_available_wares

__all__ = [
    "__version__",
    "Activation",
    "DeviceTensor",
    "Error",
    "ModelFileError",
    "NotFoundError",
    "OnnxImportError",
    "Runner",
    "TensorInfo",
    "dnnl_engine_get_count",
    "gna2_device_get_count",
    "gna2_device_get_version",
    "import_onnx",
    "load",
    "set_cpu_threads",
    "audio",
    "builder",
    "pwl",
    "InferenceSession",
    "NodeArg",
    "get_available_wares",
]
