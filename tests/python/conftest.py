"""Session set-up shared by the Python tests."""
import os
import time

import pytest

import quorl


@pytest.fixture(scope="session", autouse=True)
def worker_pool_started():
    """Starts the work-stealing pool's threads before the first test. The pool starts them on the
    first update that hands it work, and some only after that update has returned; a test that
    compares the process's threads before and after its own calls would otherwise see them
    appear. Updates run until the thread count has held still for a while (bounded)."""
    rc = quorl.ReactiveCircuit(64)
    for t in range(64):
        leaf = rc.add_leaf([0.5] * 64, 0.0, "")
        rc.add_sum_product([[leaf]] * 8, f"/t{t}")
    deadline = time.monotonic() + 10.0
    count, steady = len(os.listdir("/proc/self/task")), 0
    while steady < 500 and time.monotonic() < deadline:
        rc.full_update()
        now = len(os.listdir("/proc/self/task"))
        steady = steady + 1 if now == count else 0
        count = now
    yield
