"""A signal handler that forks while the main thread waits in a long call (a compile, a drawing),
whose work runs on a thread of its own: the child, which has the waiting thread but not the
working one, comes back from the call at once with a RuntimeError, and the parent's call
finishes as usual. Each case runs in a process of its own, and each child with a bound."""
import json
import textwrap

import pytest

from runtime_support import forks_beside_allocating_threads
from test_fork import REAP
from test_robustness import run_python
from test_thread_limits import NOISY_OR_ALARM

FORKED = ("the process forked during the call: its work went on in the parent process alone, so this child has "
          "no result of it")

# The parent sends itself SIGUSR1 0.15 s into `call()`; the handler forks. The child reports the
# outcome of its call and how long after the fork it came, through a pipe, and ends; the parent
# reaps it (killing it past a minute) and prints both outcomes.
FORK_IN_HANDLER = """
import json, os, signal, threading, time
import quorl
{reap}

def run(call):
    read_end, write_end = os.pipe()
    forked = {{}}

    def handler(signum, frame):
        child = os.fork()
        if child == 0:
            forked["at"] = time.monotonic()
        else:
            forked["child"] = child

    signal.signal(signal.SIGUSR1, handler)
    threading.Timer(0.15, os.kill, (os.getpid(), signal.SIGUSR1)).start()
    try:
        outcome = ["returned", call()]
    except BaseException as error:
        outcome = [type(error).__name__, str(error)]
    if "at" in forked:
        os.write(write_end, json.dumps([outcome, time.monotonic() - forked["at"]]).encode())
        os._exit(0)
    os.close(write_end)
    exit_code = reap(forked["child"])
    with os.fdopen(read_end) as reports:
        child = reports.read()
    print(json.dumps({{"parent": outcome, "child": json.loads(child) if child else None, "exit": exit_code}}))
"""


def forked_in_handler(code):
    script = FORK_IN_HANDLER.format(reap=REAP) + textwrap.dedent(code)
    finished = run_python(script, timeout=300)
    assert (finished.returncode, finished.stderr) == (0, "")
    result = json.loads(finished.stdout)
    assert result["exit"] == 0, result
    (kind, message), seconds = result["child"]
    assert (kind, message) == ("RuntimeError", FORKED)
    assert seconds < 1.0
    return result["parent"]


@forks_beside_allocating_threads  # the compile allocates as the handler forks
def test_a_child_forked_by_a_handler_during_a_compile_comes_back_at_once():
    # The parent's compile of the noisy-OR of 9 sensors (0.4 s and more) finishes, and its
    # runtime works: every sensor written 0.5 makes the target 1 - 0.75^9.
    parent = forked_in_handler(NOISY_OR_ALARM + "run(lambda: noisy_or_alarm(9))\n")
    assert parent[0] == "returned"
    assert parent[1] == pytest.approx(1 - 0.75**9, abs=1e-9)


def test_a_child_forked_by_a_handler_during_a_drawing_comes_back_at_once(tmp_path):
    # 900 targets of two of eight lowered leaves: Graphviz's dot takes a second or more on them.
    # The parent's drawing finishes and leaves its SVG; the child's leaves its hands off it.
    svg = tmp_path / "wide.svg"
    parent = forked_in_handler(f"""
        rc = quorl.ReactiveCircuit(1)
        leaves = [rc.add_leaf([0.5], 0.0, "x%d" % i) for i in range(8)]
        for t in range(900):
            rc.add_sum_product([[leaves[t % 8], leaves[(t + 1) % 8]]], "/t%d" % t)
        rc.full_update()
        for leaf in leaves:
            rc.drop_leaf(leaf)

        def draw():
            started = time.monotonic()
            rc.to_svg({str(svg)!r}, False)
            return [time.monotonic() - started, rc.full_update()["/t0"][0]]

        run(draw)
    """)
    assert parent[0] == "returned"
    took, value = parent[1]
    assert took > 0.15  # the signal came during the drawing
    assert value == pytest.approx(0.25, abs=1e-12)
    assert "</svg>" in svg.read_text()
