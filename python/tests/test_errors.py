"""The library's exceptions as Python exceptions, with its texts letter for letter."""

import os
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

import quorvex
from conftest import declare_chain, frames

DATA = Path(os.environ.get("QUORVEX_TEST_DATA", Path(__file__).parents[2] / "tests" / "data"))


def test_the_error_classes():
    assert issubclass(quorvex.Error, RuntimeError)
    assert issubclass(quorvex.ModelFileError, quorvex.Error)
    assert issubclass(quorvex.NotFoundError, quorvex.Error) and issubclass(quorvex.NotFoundError, KeyError)
    for kind in (quorvex.Error, quorvex.ModelFileError, quorvex.NotFoundError):
        assert kind.__module__ == "quorvex" and kind.__doc__


def raises(kind, action):
    with pytest.raises(kind) as error:
        action()
    assert type(error.value) is kind
    return str(error.value)


def test_invalid_arguments_are_value_errors():
    assert raises(ValueError, lambda: quorvex.Runner("r", "XYZ")) == "unknown gna2_ware: XYZ (the wares: GNA_SW, GNA_HW, AUTO, DNNL, in any case)"
    assert raises(ValueError, lambda: quorvex.DeviceTensor("DNNL", [1], "none", "c")) == \
        "device tensor: not supported data type"
    assert raises(ValueError, lambda: quorvex.DeviceTensor("DNNL", [-1], "int16", "c")) == \
        "device tensor: raw_bytes overflow-2"
    with quorvex.Runner("r", "DNNL") as runner:
        declare_chain(runner, [0])
        assert raises(ValueError, lambda: runner.execute("GNA2|DNNL")) == \
            "device: expected 'GNA2' or 'DNNL', got 'GNA2|DNNL'"
        assert raises(ValueError, lambda: runner.add_tensor("d", {"device": "DNNL", "colour": 1})) == \
            "descriptor: unknown field 'colour'"


def test_missing_names_are_both_quorvex_errors_and_key_errors():
    with quorvex.Runner("r", "DNNL") as runner:
        declare_chain(runner, [0])
        # The library's text as it is, not KeyError's repr of it.
        assert raises(quorvex.NotFoundError, lambda: runner.get_tensor_current_device("x")) == \
            "tensor [x]: not exists\nrunner/runtime:320"
        message = raises(quorvex.NotFoundError, lambda: runner.add_operator_Pad1D("pad", 0, "t0", "missing", "f", [0, 0]))
        assert message.startswith("tensor [missing]: not exists\n")
        with pytest.raises(KeyError):
            runner.tensor("nope", "DNNL")
    b = quorvex.builder.GraphBuilder("g")
    for action, text in [(lambda: b.tensor("nope"), "tensor [nope]: not declared"),
                         (lambda: b.rename_operator("nope", "x"), "operator [nope]: not declared")]:
        assert raises(quorvex.NotFoundError, action) == text


def test_unreadable_model_files_raise_by_kind_with_the_path(tmp_path, chain):
    missing = tmp_path / "missing.qvm"
    with pytest.raises(FileNotFoundError) as error:
        quorvex.load(missing)
    assert error.value.filename == str(missing)
    with pytest.raises(IsADirectoryError) as error:
        chain.load(tmp_path)
    assert error.value.filename == str(tmp_path)
    # Neither a FIFO without a writer nor a device is waited on or read.
    fifo = tmp_path / "fifo.qvm"
    os.mkfifo(fifo)
    for special, kind in [(fifo, "a FIFO"), ("/dev/zero", "a character device")]:
        with pytest.raises(OSError) as error:
            quorvex.load(special)
        assert error.value.filename == str(special)
        assert f"not a regular file ({kind})" in str(error.value)
    path = tmp_path / "m.qvm"
    chain.save(path)
    if os.geteuid() != 0:  # root reads anything
        locked = tmp_path / "locked.qvm"
        locked.write_bytes(path.read_bytes())
        locked.chmod(0)
        with pytest.raises(PermissionError) as error:
            quorvex.load(locked)
        assert error.value.filename == str(locked)
    cut = tmp_path / "cut.qvm"
    cut.write_bytes(path.read_bytes()[:20])
    assert raises(quorvex.ModelFileError, lambda: chain.load(cut)).startswith(f"{cut}: Failed to read ")
    unknown = tmp_path / "unknown.qvm"
    unknown.write_bytes(b"\x01\x00\x00\x80" + (3).to_bytes(8, "little") + b"abc")
    assert raises(quorvex.ModelFileError, lambda: quorvex.load(unknown)).startswith(
        f"{unknown}: Trying to load an unregistered polymorphic type (abc)")
    # The failed loads left the runner as it was.
    assert chain.operator_names == ["op0", "op1", "op2"]


# A model file whose recorded CPU pool size is one byte short of its image
# is read through byte lists of the image's size; with too little address
# space left that list cannot be allocated, and the library's std::bad_alloc
# arrives as MemoryError. Run in a child with a cap on its address space
# (AddressSanitizer needs all of it).
MEMORY_CHILD = textwrap.dedent("""
    import resource, struct, sys, quorvex
    pool = 512 << 20
    runner = quorvex.Runner("big", "DNNL")
    runner.alloc_memory(0, pool)
    runner.save(sys.argv[1])
    with open(sys.argv[1], "r+b") as model:
        # m_dnnl_bytes: after the graph's type id, presence byte, name "big",
        # ware "DNNL" and m_gna2_bytes.
        model.seek(4 + 1 + 8 + 3 + 8 + 4 + 4)
        model.write(struct.pack("<I", pool - 1))
    with open("/proc/self/status") as status:
        used = next(int(line.split()[1]) * 1024 for line in status if line.startswith("VmSize"))
    resource.setrlimit(resource.RLIMIT_AS, (used + (256 << 20), resource.RLIM_INFINITY))
    try:
        runner.load(sys.argv[1])
    except MemoryError as e:
        print("MemoryError", e)
        sys.exit(0)
    sys.exit(1)
""")


@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""), reason="AddressSanitizer reserves the address space")
def test_out_of_memory_is_memory_error(tmp_path):
    child = subprocess.run([sys.executable, "-c", MEMORY_CHILD, str(tmp_path / "big.qvm")],
                           capture_output=True, text=True, timeout=120)
    assert child.returncode == 0, child.stdout + child.stderr
    assert child.stdout.startswith("MemoryError")


# Every bad argument of the Runner and the module's functions: (call on a
# loaded kws runner `r`, a closed one `c` and the model's path `m`,
# exception types, fragments the message must contain). Messages stay short and name the parameter.
BAD_CALLS = [
    ("missing graph input", lambda r, c, m: r.run({}, 1), ValueError, ["the graph input 'x' is missing"]),
    ("not a graph input", lambda r, c, m: r.run({"x": frames(1), "y": frames(1)}, 1), ValueError,
     ["input 'y': not a graph input", "'x'"]),
    ("no such input", lambda r, c, m: r.run({"nope": frames(1)}, 1), (quorvex.NotFoundError, KeyError),
     ["the model has no tensor named 'nope'"]),
    ("no such tensor", lambda r, c, m: r.tensor("nope", "DNNL"), (quorvex.NotFoundError, KeyError),
     ["tensor [nope]: not exists"]),
    ("inputs not a mapping", lambda r, c, m: r.run([("x", frames(1))], 1), TypeError,
     ["inputs: expected a mapping", "got list"]),
    ("inputs None", lambda r, c, m: r.run(None), TypeError, ["inputs: expected a mapping", "got NoneType"]),
    ("input not an array", lambda r, c, m: r.run({"x": "abc"}, 1), ValueError, ["input 'x': an array of dtype <U3, the input takes float32"]),
    ("input key not str", lambda r, c, m: r.run({1: frames(1)}, 1), TypeError, ["inputs: expected str keys, got int"]),
    ("steps a float", lambda r, c, m: r.run({"x": frames(1)}, 1.0), TypeError, ["steps: expected int, got float"]),
    ("steps too large", lambda r, c, m: r.run({"x": frames(1)}, steps=2 ** 40), OverflowError, ["steps: 1099511627776"]),
    ("steps negative", lambda r, c, m: r.run({"x": frames(1)}, -1), ValueError, ["steps: 0 (one whole execution) or more"]),
    ("outputs a str", lambda r, c, m: r.run({"x": frames(1)}, 1, outputs="y"), TypeError,
     ["outputs: expected a sequence of str, got str"]),
    ("outputs [None]", lambda r, c, m: r.run({"x": frames(1)}, 1, outputs=[None]), TypeError,
     ["outputs: expected a sequence of str, got NoneType"]),
    ("reset not a bool", lambda r, c, m: r.run({"x": frames(1)}, 1, reset=1), TypeError, ["reset: expected bool"]),
    ("device None in execute", lambda r, c, m: r.execute(None), TypeError, ["device: expected str, got NoneType"]),
    ("step too large", lambda r, c, m: r.execute("DNNL", 2 ** 31), OverflowError, ["step: 2147483648 is outside"]),
    ("step a float", lambda r, c, m: r.execute("DNNL", 5.0), TypeError, ["step: expected int, got float"]),
    ("step negative", lambda r, c, m: r.execute("DNNL", -1), ValueError, ["step: 0 or more"]),
    ("pool size negative", lambda r, c, m: r.alloc_memory(-1, 0), OverflowError, ["gna2_bytes: -1 is outside"]),
    ("name None", lambda r, c, m: quorvex.Runner(None, "DNNL"), TypeError, ["name: expected str, got NoneType"]),
    ("paddings [None]", lambda r, c, m: r.add_operator_Pad1D("p", 0, "x", "y", "t", [None]), TypeError,
     ["paddings: expected int, got NoneType"]),
    ("path None", lambda r, c, m: quorvex.load(None), TypeError, ["path: expected str or os.PathLike, got NoneType"]),
    ("import path an int", lambda r, c, m: quorvex.import_onnx(3), TypeError, ["path: expected str or os.PathLike"]),
    ("import a missing file", lambda r, c, m: quorvex.import_onnx("/nonexistent/m.onnx"), FileNotFoundError,
     ["/nonexistent/m.onnx"]),
    ("load on a closed runner", lambda r, c, m: c.load(m), ValueError, ["runner 'kws' is closed"]),
    ("descriptor shape [None]", lambda r, c, m: quorvex.DeviceTensor("DNNL", [None], "float32", "c"), TypeError,
     ["shape: expected int, got NoneType"]),
    ("descriptor offset too large", lambda r, c, m: quorvex.DeviceTensor("DNNL", [1], "float32", "c", offset=2 ** 40),
     OverflowError, ["offset: 1099511627776 is outside"]),
    ("activation params a str", lambda r, c, m: quorvex.Activation("RELU", "abc"), TypeError,
     ["params: expected a sequence of float, got str"]),
    ("builder dims of two", lambda r, c, m: quorvex.builder.GraphBuilder("g").input("x", (1, 2), 1.0), ValueError,
     ["dims: (frames, positions, channels)"]),
    ("builder src not a handle", lambda r, c, m: quorvex.builder.GraphBuilder("g").pad("p", "x", 1, 1), TypeError,
     ["src: expected quorvex.builder.Tensor, got str"]),
    ("builder frames a float", lambda r, c, m: quorvex.builder.GraphBuilder("g").history(
        "h", quorvex.builder.GraphBuilder("g").input("x", (1, 2, 3), 1.0), 2.5), TypeError, ["frames: expected int"]),
    ("write_tensor runner None", lambda r, c, m: quorvex.builder.write_tensor(None, "x", [1.0]), TypeError,
     ["runner: expected quorvex.Runner, got NoneType"]),
    ("pwl scale None", lambda r, c, m: quorvex.pwl.design("sigmoid", None, 1.0), TypeError,
     ["in_scale: expected float, got NoneType"]),
    ("pwl param a str", lambda r, c, m: quorvex.pwl.design("leaky_relu", 1.0, 1.0, negative_slope="x"), TypeError,
     ["negative_slope: expected float, got str"]),
    ("pwl scale beyond float", lambda r, c, m: quorvex.pwl.gna_slope(1.0, 2 ** 2000, 1.0), OverflowError,
     ["in_scale: ", "is outside the float range"]),
    ("descriptor scale beyond float", lambda r, c, m: quorvex.DeviceTensor("DNNL", [1], "float32", "c", 1e300),
     OverflowError, ["scale_factor: 1e+300 is outside the float range"]),
    ("device index a str", lambda r, c, m: quorvex.gna2_device_get_version("0"), TypeError,
     ["index: expected int, got str"]),
    ("cpu threads too large", lambda r, c, m: quorvex.set_cpu_threads(2 ** 40), OverflowError,
     ["threads: 1099511627776 is outside"]),
    ("unknown ware", lambda r, c, m: quorvex.load(m, "cpu"), ValueError,
     ["unknown gna2_ware: cpu (the wares: GNA_SW, GNA_HW, AUTO, DNNL, in any case)"]),
    ("layout of a non-stream model", lambda r, c, m: r.run({"x": frames(1)}, 1, layout="NCT"), ValueError,
     ["layout: for a stream model's inputs only"]),
    ("save to a directory", lambda r, c, m: r.save(m.parent), IsADirectoryError, ["Is a directory"]),
    ("load an ONNX model", lambda r, c, m: quorvex.load(DATA / "onnx" / "conv_relu.onnx"), quorvex.ModelFileError,
     ["this is an ONNX model: use import_onnx"]),
    ("metadata a list", lambda r, c, m: r.set_metadata([]), TypeError,
     ["metadata: expected a dict or a JSON object's text, got list"]),
]


@pytest.mark.parametrize("what,call,kind,fragments", BAD_CALLS, ids=[case[0] for case in BAD_CALLS])
def test_bad_calls_raise_by_kind_with_short_messages(kws_model, what, call, kind, fragments):
    runner = quorvex.load(kws_model, "DNNL")
    closed = quorvex.load(kws_model, "DNNL")
    closed.close()
    kinds = kind if isinstance(kind, tuple) else (kind,)
    with pytest.raises(kinds[0]) as error:
        call(runner, closed, kws_model)
    assert all(isinstance(error.value, k) for k in kinds)
    message = str(error.value)
    for fragment in fragments:
        assert fragment in message
    assert len(message) < 200, message
    assert closed.closed
