"""quorvex: streaming 1-D neural-network graphs on the GNA accelerator and the CPU.

A Runner holds a graph (tensors and the operators Add, Conv1D, BatchedConv1D and Pad1D),
one memory pool per device and the operators lowered for both devices: 'GNA2', the
accelerator (or its software emulation, ware 'GNA_SW'), and 'DNNL', the CPU through
oneDNN. Typical use::

    import numpy as np, quorvex
    runner = quorvex.load("kws.qvm", ware="GNA_SW")
    outputs = runner.run({"x": np.load("x.npy")}, steps=16, device="GNA2")
    table = quorvex.pwl.design("sigmoid", in_scale=2048.0, out_scale=16384.0)

Errors are the library's: ValueError for bad arguments, quorvex.Error (a RuntimeError) for
the runtime's checks, quorvex.ModelFileError (a quorvex.Error) for unreadable model files,
MemoryError when memory runs out.
"""

from ._core import (
    __version__,
    Activation,
    DeviceTensor,
    Error,
    ModelFileError,
    OnnxImportError,
    Runner,
    dnnl_engine_get_count,
    gna2_device_get_count,
    gna2_device_get_version,
    import_onnx,
    load,
    set_cpu_threads,
)
from . import builder, pwl

__all__ = [
    "__version__",
    "Activation",
    "DeviceTensor",
    "Error",
    "ModelFileError",
    "OnnxImportError",
    "Runner",
    "dnnl_engine_get_count",
    "gna2_device_get_count",
    "gna2_device_get_version",
    "import_onnx",
    "load",
    "set_cpu_threads",
    "builder",
    "pwl",
]
