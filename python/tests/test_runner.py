"""Runners from Python: creation, declarations, execution on both devices,
current devices, descriptors, model files and closing."""

import numpy as np
import pytest

import quorvex
from conftest import DNNL_BYTES, GNA2_BYTES, SHAPE, declare_chain, grid


def test_version_and_device_queries():
    assert quorvex.__version__ == "1.5.1455"
    assert quorvex.gna2_device_get_count() >= 0
    assert quorvex.dnnl_engine_get_count() >= 1


def test_info_and_names(chain):
    assert chain.info() == "info\ngraph:\nruntime:\n"
    assert sorted(chain.tensor_names) == ["t0", "t1", "t2", "t3"]
    assert chain.operator_names == ["op0", "op1", "op2"]


@pytest.mark.parametrize("device", ["GNA2", "DNNL"])
def test_execute_moves_data_through_the_chain(chain, device):
    values = grid(32)
    chain.tensor("t0", "DNNL")[...] = values.reshape(SHAPE)
    chain.set_tensor_current_device("t0", "DNNL")
    chain.execute(device)
    # Without the accelerator (ware DNNL) the operators fall back to the CPU.
    ran_on = "DNNL" if chain.ware == "DNNL" else device
    assert chain.get_tensor_current_device("t3") == ran_on
    chain.tensor_on_device("t3", "DNNL")
    assert chain.get_tensor_current_device("t3") == ("GNA2|DNNL" if ran_on == "GNA2" else "DNNL")
    np.testing.assert_array_equal(chain.tensor("t3", "DNNL").ravel(), values)


def test_a_step_runs_only_the_operators_that_have_started(chain):
    chain.tensor("t0", "DNNL")[...] = 1.0
    chain.set_tensor_current_device("t0", "DNNL")
    chain.execute("DNNL", step=0)
    assert chain.get_tensor_current_device("t2") == "DNNL"
    assert chain.get_tensor_current_device("t3") != "DNNL"  # op2 starts at step 1
    chain.execute("DNNL", step=1)
    assert chain.get_tensor_current_device("t3") == "DNNL"


def test_current_device_sets(chain):
    for value in ["none", "GNA2", "DNNL", "GNA2|DNNL"]:
        chain.set_tensor_current_device("t1", value)
        assert chain.get_tensor_current_device("t1") == value


def test_descriptors_as_class_and_dict():
    d = quorvex.DeviceTensor("GNA2", [1, 1, 1, 1], "int16", "ntfc")
    assert (d.raw_bytes, d.tensor_bytes, d.offset) == (2, 64, 0)
    assert d.calculate_bytes("DNNL") == 2 and d.calculate_bytes("GNA2") == 64
    assert d.to_dict()["layout"] == "ntfc"
    segments = quorvex.DeviceTensor("DNNL", [10], "pwl_segment", "p")
    assert (segments.raw_bytes, segments.tensor_bytes) == (80, 80)
    assert quorvex.DeviceTensor().offset == -1

    with quorvex.Runner("r", "DNNL") as runner:
        declare_chain(runner, [0])
        got = runner.get_tensor_device_tensor("t1", "DNNL")
        assert (got.device_type, got.shape, got.data_type, got.layout) == ("DNNL", SHAPE, "float32", "ntfc")
        assert (got.offset, got.raw_bytes) == (DNNL_BYTES, 128)
        assert runner.get_tensor_raw_bytes("t1", "GNA2") == 64
        assert runner.get_tensor_tensor_bytes("t1", "GNA2") == GNA2_BYTES


def test_pwl_tensor_and_activation_arguments():
    with quorvex.Runner("r", "GNA_SW") as runner:
        runner.alloc_memory(64, 0)
        runner.add_pwl_tensor("table", 3, 0)
        table = runner.get_tensor_device_tensor("table", "GNA2")
        assert (table.shape, table.data_type, table.raw_bytes, table.tensor_bytes) == ([3], "pwl_segment", 24, 64)
    relu = quorvex.Activation("RELU", [0.1])
    assert relu.type == 2 and relu.params[0] == pytest.approx(0.1) and len(relu.params) == 8
    kinds = ["NONE", "SIGMOID", "RELU", "IDENTITY", "TANH", "CLIP", "ABS", "SIGN", "SOFTSIGN", "EXP", "LOG",
             "LOGISTIC", "HARD_SIGMOID", "HARD_SWISH", "SILU", "GELU", "ELU", "SOFTPLUS", "MISH"]
    assert [quorvex.Activation(kind).type for kind in kinds] == list(range(19))
    with pytest.raises(ValueError, match="'MISH' or a kind's code, got 'SWISH'"):
        quorvex.Activation("SWISH")


def saved_bytes(runner, path):
    runner.save(path)
    return path.read_bytes()


@pytest.mark.parametrize("ware", ["GNA_SW", "DNNL"])
def test_model_files_round_trip_byte_for_byte(tmp_path, ware, kws_model):
    original = kws_model.read_bytes()
    runner = quorvex.load(kws_model, ware)
    # The runner's own ware is stored, not the file's (the demo saves from GNA_SW).
    stored_ware = len(ware).to_bytes(8, "little") + ware.encode()
    expected = original.replace(b"\x06\x00\x00\x00\x00\x00\x00\x00GNA_SW", stored_ware, 1)
    first = saved_bytes(runner, tmp_path / "first.qvm")
    assert first == expected
    other = quorvex.Runner("other", ware)
    other.load(str(tmp_path / "first.qvm"))
    assert saved_bytes(other, tmp_path / "second.qvm") == first
    assert other.operator_names == ["history", "window", "frequency", "pad", "skip"]


def test_a_failed_load_leaves_the_runner_as_it_was(chain, tmp_path):
    broken = tmp_path / "broken.qvm"
    broken.write_bytes(b"\x00\x00\x00\x40\x01")
    with pytest.raises(quorvex.ModelFileError):
        chain.load(broken)
    assert chain.operator_names == ["op0", "op1", "op2"]


def test_closed_runner_raises():
    runner = quorvex.Runner("r", "DNNL")
    runner.close()
    assert runner.closed
    for call in [lambda: runner.execute("DNNL"), lambda: runner.tensor_names, lambda: runner.describe(),
                 lambda: runner.tensor("x", "DNNL"), lambda: runner.run({}, 1, "DNNL")]:
        with pytest.raises(ValueError, match="runner 'r' is closed"):
            call()
    runner.close()  # closing twice is harmless
    with quorvex.Runner("ctx", "DNNL") as inside:
        pass
    assert inside.closed


def described(name, doc):
    """A docstring beyond the signature lines pybind11 writes itself."""
    import re
    lines = [line.strip() for line in (doc or "").splitlines()]
    return any(line and line != "Overloaded function." and not re.match(rf"^(\d+\. )?{name}\(", line)
               for line in lines)


def test_docstrings_everywhere():
    import inspect
    missing = []
    for owner in [quorvex, quorvex.Runner, quorvex.DeviceTensor, quorvex.Activation, quorvex.pwl,
                  quorvex.builder, quorvex.builder.GraphBuilder, quorvex.builder.Tensor]:
        for name, member in inspect.getmembers(owner):
            if name.startswith("_") and name not in ("__enter__", "__exit__"):  # classes document __init__
                continue
            if inspect.ismodule(member) or name in ("__version__", "SEGMENT_DTYPE"):
                continue
            if not described(name, getattr(member, "__doc__", None)):
                missing.append(f"{getattr(owner, '__name__', owner)}.{name}")
    assert not missing, missing
