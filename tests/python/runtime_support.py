"""Helpers of the tests on compiled runtimes: leaves looked up by name, bounded waits for what the
receiving threads apply, and the process's threads and file descriptors."""
import itertools
import math
import os
import threading
import time

import pytest

import quorl

TIMEOUT = 60.0
SEMIRINGS = ["LogProb", "MaxProduct", "Fuzzy", "Boolean", "ProbGradient"]
# The warning of a model without a target statement.
NO_TARGET = "the model has no target statement, so it computes nothing"

# Per semiring: how the values of worlds add up, how the literals of a world multiply, and how a
# probability reads as a leaf value.
SEMIRING_RULES = {
    "LogProb": (sum, math.prod, float),
    "MaxProduct": (max, math.prod, float),
    "Fuzzy": (max, min, float),
    "Boolean": (max, math.prod, lambda p: 1.0 if p > 0.0 else 0.0),
    "ProbGradient": (sum, math.prod, float),
}


def world_value(semiring, atoms, holds):
    """The target over every assignment of independent atoms {name: probability}, read by the semiring."""
    add, times, read = SEMIRING_RULES[semiring]
    worlds = [truth for truth in itertools.product([True, False], repeat=len(atoms)) if holds(*truth)]
    return add(times(read(p if true else 1.0 - p) for p, true in zip(atoms.values(), truth)) for truth in worlds)

# The sanitizer the module was built with, as scripts/sanitized-pytest names it ("address" or
# "thread"), else empty.
SANITIZER = os.environ.get("QUORL_SANITIZER", "")
# Under a sanitizer an allocation cannot fail the way these tests make it fail: the sanitizer's
# operator new ends the process where the usual one throws std::bad_alloc, and its shadow memory
# takes more address space than the limits the tests set.
needs_failing_allocations = pytest.mark.skipif(SANITIZER != "", reason="a sanitizer ends the process on a failed allocation")
# UBSan, which comes with AddressSanitizer in this build, opens a pipe before it reports an object
# of a bad type, to tell whether it may read the object: without a descriptor left for it, it
# reports valid objects.
needs_descriptors_to_run_out = pytest.mark.skipif(
    SANITIZER == "address", reason="UBSan needs file descriptors of its own to check object types")
# ThreadSanitizer does not support threads started in a child of a threaded process: the child's
# threads get the ids of the parent's, which it still counts as living, and the child ends.
starts_threads_after_fork = pytest.mark.skipif(
    SANITIZER == "thread", reason="ThreadSanitizer cannot start threads in a child of a threaded process")
# AddressSanitizer's allocator is not fork-safe: a child forked while another thread allocates may
# inherit one of its locks held and hang, which a test that forks beside allocating threads does
# on purpose.
forks_beside_allocating_threads = pytest.mark.skipif(
    SANITIZER == "address", reason="AddressSanitizer's allocator is not fork-safe")
# GCC's ThreadSanitizer instrumentation does not see a frame end when an exception unwinds it: the
# frame stays on the sanitizer's shadow stack, and every stack recorded from then on is longer.
# Thousands of raising calls exhaust the test process's memory.
raises_thousands_of_times = pytest.mark.skipif(
    SANITIZER == "thread", reason="ThreadSanitizer keeps a frame for every exception that unwinds one")
# Under ThreadSanitizer reading and checking a model of 150,000 statements takes about 4 s (0.4 s
# without it), steps that a compile does not interrupt: a Ctrl-C a second into it comes late.
reads_a_long_model_slowly = pytest.mark.skipif(
    SANITIZER == "thread", reason="ThreadSanitizer reads a long model for seconds, which a compile does not interrupt")


def compiled(model, semiring="Fuzzy", value_size=1):
    return quorl.Quorl.compile(model, value_size, False, semiring)


def leaf_index(q, name):
    return q.get_names().index(name)


def leaf_value(q, name):
    return q.get_values()[leaf_index(q, name)]


def wait_for(read, expected, tolerance=0.0):
    """Waits, with a bound, until read() equals `expected` (lanes within `tolerance`), and returns
    the value read."""
    deadline = time.monotonic() + TIMEOUT
    while True:
        value = read()
        if value == pytest.approx(expected, abs=tolerance, rel=0.0, nan_ok=True):
            return value
        assert time.monotonic() < deadline, f"{value} never became {expected}"
        time.sleep(0.001)


def wait_for_leaf(q, name, expected, tolerance=0.0):
    index = leaf_index(q, name)
    return wait_for(lambda: q.get_values()[index], expected, tolerance)


def wait_until(condition, what):
    deadline = time.monotonic() + TIMEOUT
    while not condition():
        assert time.monotonic() < deadline, what
        time.sleep(0.001)


def others_asleep():
    """Whether every other thread of the process is asleep in the kernel."""
    for task in os.listdir("/proc/self/task"):
        if int(task) != threading.get_native_id():
            try:
                with open(f"/proc/self/task/{task}/stat") as stat:
                    if stat.read().rpartition(")")[2].split()[0] != "S":
                        return False
            except (FileNotFoundError, ProcessLookupError):
                pass
    return True


def thread_ids():
    """The ids of the process's threads. Threads of earlier tests may still be ending, so tests
    compare the sets of ids, never their sizes."""
    return set(os.listdir("/proc/self/task"))


def fd_count():
    return len(os.listdir("/proc/self/fd"))
