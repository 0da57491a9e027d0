"""A child made by fork (multiprocessing's fork start method) uses a new
runner of its own, while the parent's runner and its accelerator worker
thread exist. A watchdog ends a child that hangs."""

import multiprocessing

import pytest

import quorvex
from conftest import frames

WATCHDOG_SECONDS = 20


def child_run(model, queue):
    runner = quorvex.load(model, "GNA_SW")
    queue.put(runner.run({"x": frames(3)}, 3, "GNA2")["y"].tobytes())


def test_a_forked_child_runs_a_new_runner(kws_model):
    parent = quorvex.load(kws_model, "GNA_SW")
    expected = parent.run({"x": frames(3)}, 3, "GNA2")["y"].tobytes()  # the worker thread is running
    context = multiprocessing.get_context("fork")
    queue = context.Queue()
    child = context.Process(target=child_run, args=(str(kws_model), queue))
    child.start()
    child.join(WATCHDOG_SECONDS)
    if child.is_alive():
        child.kill()
        child.join()
        pytest.fail(f"the forked child hung for {WATCHDOG_SECONDS} s")
    assert child.exitcode == 0
    assert queue.get(timeout=5) == expected
    # The parent goes on as before: its stream continues where it was.
    alone = quorvex.load(kws_model, "GNA_SW")
    alone.run({"x": frames(3)}, 3, "GNA2")
    continued = alone.run({"x": frames(3)}, 3, "GNA2")["y"].tobytes()
    assert parent.run({"x": frames(3)}, 3, "GNA2")["y"].tobytes() == continued
