"""The GIL is released while the library works: two Python threads with two
runners run at the same time, and two threads on one runner take turns."""

import sys
import threading
import time

import pytest

import quorvex
from conftest import frames

STEPS = 1000
# Long enough that two runs started one after the other still overlap when a
# step takes a couple of microseconds.
OVERLAP_STEPS = 10000


@pytest.fixture
def long_switch_interval():
    # A thread that kept the GIL through a call would now keep it for the
    # whole call: only a real release lets another thread in meanwhile.
    before = sys.getswitchinterval()
    sys.setswitchinterval(10.0)
    yield
    sys.setswitchinterval(before)


def test_two_runners_run_at_the_same_time(kws_model, long_switch_interval):
    inputs = {"x": frames(OVERLAP_STEPS)}
    expected = quorvex.load(kws_model, "GNA_SW").run(inputs, OVERLAP_STEPS, "GNA2")["y"]
    runners = [quorvex.load(kws_model, "GNA_SW") for _ in range(2)]
    inside = [False, False]
    results = [None, None]
    overlapped = threading.Event()

    def work(i):
        inside[i] = True
        results[i] = runners[i].run(inputs, OVERLAP_STEPS, "GNA2")["y"]
        inside[i] = False

    threads = [threading.Thread(target=work, args=(i,)) for i in range(2)]
    for thread in threads:
        thread.start()
    deadline = time.monotonic() + 60
    while any(thread.is_alive() for thread in threads) and time.monotonic() < deadline:
        if all(inside):
            overlapped.set()
        time.sleep(0.0002)
    for thread in threads:
        thread.join(timeout=60)
    assert overlapped.is_set(), "the two runs never overlapped: the GIL was held through them"
    for result in results:
        assert result.tobytes() == expected.tobytes()


def test_two_threads_on_one_runner_take_turns(kws_model):
    runner = quorvex.load(kws_model, "DNNL")
    errors = []

    def work():
        try:
            for _ in range(5):
                runner.run({"x": frames(4)}, 4, "DNNL")
                runner.describe()
        except Exception as e:  # noqa: BLE001 - reported below
            errors.append(e)

    threads = [threading.Thread(target=work) for _ in range(3)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(timeout=120)
    assert not errors
    assert not any(thread.is_alive() for thread in threads)
