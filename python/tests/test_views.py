"""runner.tensor(name, device): zero-copy, writable views of the pools that
keep what they show alive."""

import gc

import numpy as np
import pytest

import quorvex
from conftest import SCALE, SHAPE, declare_chain, grid


def test_views_are_the_pool_bytes(chain):
    cpu = chain.tensor("t0", "DNNL")
    accelerator = chain.tensor("t0", "GNA2")
    assert (cpu.dtype, cpu.shape, cpu.flags.writeable) == (np.float32, tuple(SHAPE), True)
    assert (accelerator.dtype, accelerator.shape) == (np.int16, tuple(SHAPE))
    # Two views of one copy share memory; writing one shows in the other.
    again = chain.tensor("t0", "DNNL")
    assert np.shares_memory(cpu, again)
    cpu[...] = grid(32).reshape(SHAPE)
    np.testing.assert_array_equal(again, cpu)


def test_conversion_shows_in_the_other_view(chain):
    values = grid(32)
    chain.tensor("t1", "DNNL")[...] = values.reshape(SHAPE)
    chain.set_tensor_current_device("t1", "DNNL")
    chain.tensor_on_device("t1", "GNA2")
    np.testing.assert_array_equal(chain.tensor("t1", "GNA2").ravel(), np.rint(values * SCALE).astype(np.int16))


def test_pwl_tables_are_segment_records():
    with quorvex.Runner("r", "GNA_SW") as runner:
        runner.alloc_memory(64, 0)
        runner.add_pwl_tensor("table", 3, 0)
        view = runner.tensor("table", "GNA2")
        assert view.dtype.names == ("x_base", "y_base", "slope") and view.dtype.itemsize == 8
        view[:] = quorvex.pwl.design("sign", 1.0, 100.0)
        assert runner.tensor("table", "GNA2")["y_base"].tolist() == [-100, 0, 100]


def test_a_view_outlives_its_runner():
    runner = declare_chain(quorvex.Runner("r", "DNNL"), [0])
    view = runner.tensor("t1", "DNNL")
    view[...] = 7.0
    del runner
    gc.collect()
    assert float(view.sum()) == 7.0 * 32
    view[...] = 1.0  # still the runner's memory, still writable

    closed = declare_chain(quorvex.Runner("c", "DNNL"), [0])
    kept = closed.tensor("t0", "DNNL")
    closed.close()
    kept[...] = 2.0
    assert float(kept.sum()) == 64.0


def test_a_load_leaves_old_views_valid(chain, tmp_path):
    old = chain.tensor("t0", "DNNL")
    old[...] = 3.0
    chain.set_tensor_current_device("t0", "DNNL")
    chain.save(tmp_path / "m.qvm")
    chain.load(tmp_path / "m.qvm")
    fresh = chain.tensor("t0", "DNNL")
    assert not np.shares_memory(old, fresh)
    np.testing.assert_array_equal(fresh, old)
    old[...] = 0.0  # the pools of before the load, alive for this view
    assert float(fresh.sum()) == 3.0 * 32


def test_views_that_cannot_be():
    with quorvex.Runner("r", "DNNL") as runner:
        declare_chain(runner, [0])
        with pytest.raises(quorvex.Error, match=r"^tensor \[nope\]: not exists\nrunner/runtime:320$"):
            runner.tensor("nope", "DNNL")
        with pytest.raises(ValueError, match="device: expected 'GNA2' or 'DNNL', got 'CPU'"):
            runner.tensor("t0", "CPU")
        runner.add_tensor("cpu_only", None, quorvex.DeviceTensor("DNNL", [4], "float32", "c", offset=0))
        with pytest.raises(ValueError, match="tensor 'cpu_only' has no data on GNA2"):
            runner.tensor("cpu_only", "GNA2")
