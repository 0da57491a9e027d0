"""ONNX Runtime's interface on quorvex: an InferenceSession over a Runner, so that a script
written for onnxruntime (InferenceSession, get_inputs, run with output names) runs on quorvex
as it is.

A frame model takes (N, ...) batches of its ONNX input shape and gives its ONNX output shapes
with N in front; a stream model takes PyTorch's (1, C, T) sequences (or (T, 1, C) frames) and
gives (1, K, T). Each run() of a stream model is one sequence from a fresh start, as an ONNX
Runtime session keeps nothing between runs (Runner.run continues a stream instead).
"""

import json
import os

from . import _core

__all__ = ["InferenceSession", "NodeArg", "get_available_wares"]

WARES = ("GNA_SW", "GNA_HW", "AUTO", "DNNL")
# ONNX Runtime's provider names that have a quorvex counterpart.
PROVIDERS = {"CPUEXECUTIONPROVIDER": "DNNL"}
TYPES = {"float32": "tensor(float)", "int16": "tensor(int16)", "int32": "tensor(int32)"}


def get_available_wares(describe=False):
    """The ware selectors a Runner, load, import_onnx or InferenceSession(providers=...) takes, in
    any case: the accelerator's ('GNA_SW', 'GNA_HW', 'AUTO') when a device is there, and 'DNNL'
    (the CPU). describe=True gives a dict ware -> what runs it; in this build every accelerator
    ware runs on the software device gna2sim, there is no accelerator hardware."""
    wares = [ware for ware in WARES if ware == "DNNL" or _core.gna2_device_get_count() > 0]
    if not describe:
        return wares
    kernels = _core._software_accelerator()
    software = f"the software device gna2sim ({kernels} kernels)"
    text = {
        "GNA_SW": f"the accelerator's software emulation: {software}",
        "GNA_HW": f"accelerator hardware asked for, none here: {software} runs it",
        "AUTO": f"the accelerator, hardware when there is some: here {software}",
        "DNNL": "the CPU through oneDNN",
    }
    return {ware: text[ware] for ware in wares}


def _ware_of(providers):
    """The ware the providers name (the first one quorvex knows), GNA_SW by default."""
    if providers is None:
        return "GNA_SW"
    if isinstance(providers, str):
        providers = [providers]
    names = []
    for provider in providers:
        name = provider[0] if isinstance(provider, (tuple, list)) and provider else provider
        if not isinstance(name, str):
            raise TypeError(f"providers: expected str names or (name, options) pairs, got {type(name).__name__}")
        names.append(name)
        upper = name.upper()
        if upper in WARES:
            return upper
        if upper in PROVIDERS:
            return PROVIDERS[upper]
    raise ValueError(f"providers: none of {names} is a quorvex ware; the wares: {', '.join(WARES)} "
                     "(any case; 'CPUExecutionProvider' is DNNL)")


def _is_onnx_file(path):
    if str(path).lower().endswith(".onnx"):
        return True
    with open(path, "rb") as file:
        head = file.read(3)
    return len(head) == 3 and head[0] == 0x08 and head[1] < 0x80 and head[2] & 7 == 2 and 0x12 <= head[2] <= 0x42


class NodeArg:
    """An input or output as ONNX Runtime's NodeArg shows it: name, shape (a list; 'T' for a
    stream's time axis) and type ('tensor(float)')."""

    __slots__ = ("name", "shape", "type")

    def __init__(self, name, shape, type):
        self.name = name
        self.shape = shape
        self.type = type

    def __eq__(self, other):
        return isinstance(other, NodeArg) and (self.name, self.shape, self.type) == (other.name, other.shape, other.type)

    def __repr__(self):
        return f"NodeArg(name={self.name!r}, type={self.type!r}, shape={self.shape!r})"


class InferenceSession:
    """InferenceSession(path_or_bytes, sess_options=None, providers=None, provider_options=None, *,
    calibration=None, stream=False, input_range=1.0, length=0, layout=None)

    path_or_bytes: an ONNX model (a path, its bytes or an onnx.ModelProto), imported as
    import_onnx does with calibration, stream, input_range, length and layout; a quorvex model
    file, loaded; or a quorvex.Runner, used as it is. providers: ware names in any case, or ONNX
    Runtime's 'CPUExecutionProvider' (DNNL); the first quorvex knows is taken, GNA_SW without
    any. sess_options and provider_options are accepted and ignored.
    """

    def __init__(self, path_or_bytes, sess_options=None, providers=None, provider_options=None, *,
                 calibration=None, stream=False, input_range=1.0, length=0, layout=None):
        ware = _ware_of(providers)
        self.report = None
        if isinstance(path_or_bytes, _core.Runner):
            self._runner = path_or_bytes
            ware = path_or_bytes.ware
        elif isinstance(path_or_bytes, (str, os.PathLike)) and not _is_onnx_file(path_or_bytes):
            self._runner = _core.load(path_or_bytes, ware)
        else:
            self._runner, self.report = _core.import_onnx(path_or_bytes, stream=stream, calibration=calibration,
                                                          input_range=input_range, ware=ware, length=length,
                                                          layout=layout)
        self._ware = ware
        meta = self._runner.metadata
        inputs = self._runner.inputs
        mode = meta.get("mode") if isinstance(meta.get("mode"), str) else None
        if mode is None and self.report is not None:
            mode = self.report["mode"]
        if mode is None and inputs and len(inputs[0].shape) == 2 and inputs[0].shape[0] == 1:
            mode = "stream"  # an imported stream model's (1, C) frames
        self._stream = mode == "stream"
        self._inputs = [self._node(t) for t in inputs]
        self._outputs = [self._node(t) for t in self._runner.outputs]

    def _node(self, info):
        shape = list(info.shape)
        if self._stream and len(shape) == 2 and shape[0] == 1:
            shape = shape + ["T"]  # (1, C) frames: PyTorch's (1, C, T)
        return NodeArg(info.name, shape, TYPES.get(str(info.dtype), f"tensor({info.dtype})"))

    @property
    def runner(self):
        """The quorvex.Runner behind the session."""
        return self._runner

    def get_inputs(self):
        return list(self._inputs)

    def get_outputs(self):
        return list(self._outputs)

    def get_providers(self):
        return [self._ware]

    def get_provider_options(self):
        return {self._ware: {}}

    def get_modelmeta(self):
        """The model's metadata: custom_metadata_map holds each key's JSON text."""
        meta = self._runner.metadata
        return _ModelMeta(str(meta.get("name", self._runner.name)),
                          {key: value if isinstance(value, str) else json.dumps(value) for key, value in meta.items()})

    def run(self, output_names, input_feed, run_options=None):
        """The outputs named (all when None or empty), in that order, as a list of arrays; a stream
        model runs each call as one sequence from a fresh start."""
        names = list(output_names) if output_names else [node.name for node in self._outputs]
        results = self._runner.run(input_feed, outputs=names, reset=self._stream)
        return [results[name] for name in names]


class _ModelMeta:
    __slots__ = ("graph_name", "custom_metadata_map", "producer_name", "domain", "description", "version")

    def __init__(self, name, custom):
        self.graph_name = name
        self.custom_metadata_map = custom
        self.producer_name = "quorvex"
        self.domain = ""
        self.description = ""
        self.version = 0
