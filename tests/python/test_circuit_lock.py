"""The circuit lock beside fork() and Ctrl-C: a drawing ends when Graphviz exits, whatever processes
forked meanwhile hold; a child never waits for a hand-built circuit that a thread of its parent
held at the fork, but gets its value or a RuntimeError; Ctrl-C ends a drawing that waits for the
lock. Each case runs in a process of its own, as a hang is what is at stake."""
import inspect
import itertools
import json
import math
import textwrap

import pytest

from runtime_support import forks_beside_allocating_threads, starts_threads_after_fork
from test_drawing import Graphviz
from test_fork import REAP
from test_robustness import run_python

HELD = "this circuit was in use by another thread when the process forked; build it again in the child"

# A hand-built circuit of 9 leaves whose target sums the products of every non-empty set of them:
# 511 rows. Its value, by enumeration: each set's product, summed.
PROBABILITIES = [0.01 * (k + 1) ** 1.5 for k in range(9)]
ROWS = [list(rows) for size in range(1, 10) for rows in itertools.combinations(range(9), size)]
EXPECTED = sum(math.prod(PROBABILITIES[k] for k in row) for row in ROWS)
# A hand-built circuit of 200 leaves and 20,000 rows of two of them, 64 lanes, whose full update
# takes milliseconds; its value: the rows' products, summed.
def pair_rows():
    # The leaves' probabilities and the rows of the circuit of pairs.
    probabilities = [0.001 * (1 + k % 7) for k in range(200)]
    return probabilities, [[i, j] for i in range(200) for j in range(i + 1, 200)][:20000]


def pairs_expected():
    probabilities, pairs = pair_rows()
    return sum(probabilities[i] * probabilities[j] for i, j in pairs)
NINE_LEAVES = f"""
def nine_leaves(lanes):
    rc = quorl.ReactiveCircuit(lanes)
    for k, p in enumerate({PROBABILITIES!r}):
        rc.add_leaf([p] * lanes, 0.0, f"l{{k}}")
    rc.add_sum_product({ROWS!r}, "/t")
    return rc
"""


@pytest.fixture
def waiting_dot(tmp_path, monkeypatch):
    """A fake dot, first on PATH, that waits for a go (Graphviz of test_drawing)."""
    graphviz = Graphviz(tmp_path, monkeypatch, ["dot"], alone=False)
    graphviz.set("dot", wait=b"")
    return graphviz


def holding_drawing(graphviz):
    """Script lines: a thread draws `rc` into holder.svg with the waiting dot, and the script goes
    on once dot has started, so that the drawing holds the circuit lock until the go."""
    return f"""
        drawn = []
        holder = threading.Thread(target=lambda: drawn.append(rc.to_svg("holder.svg", False)))
        holder.start()
        deadline = time.monotonic() + 60
        while not os.path.exists({str(graphviz.log / "dot.started")!r}) and time.monotonic() < deadline:
            time.sleep(0.001)
    """


def script(body):
    """A test script: its body after the imports and the helpers of the scripts."""
    helpers = textwrap.indent(REAP + NINE_LEAVES, " " * 8).strip()
    return f"""
        import gc, json, os, signal, sys, threading, time
        import quorl
        HELD = {HELD!r}
        {helpers}
    """ + textwrap.indent(textwrap.dedent(body), " " * 8)


@forks_beside_allocating_threads  # the drawing thread allocates as the children are forked
def test_drawings_beside_forks_end_when_graphviz_does(tmp_path):
    # A thread draws a one-leaf circuit with the real Graphviz in a loop while the main thread
    # forks 400 children 10 ms apart, each living 4 s, as the workers of a process pool would. A
    # child forked while a drawing had just made dot's pipes holds copies of them for its life.
    finished = run_python(script(f"""
        rc = quorl.ReactiveCircuit(1)
        rc.add_leaf([0.5], 0.0, "a")
        rc.add_sum_product([[0]], "/a")
        stop = threading.Event()
        took = []

        def draw():
            while not stop.is_set():
                start = time.monotonic()
                rc.to_svg({str(tmp_path / "one.svg")!r}, False)
                took.append(time.monotonic() - start)

        drawer = threading.Thread(target=draw)
        drawer.start()
        deadline = time.monotonic() + 60
        while not took and time.monotonic() < deadline:
            time.sleep(0.001)
        children = []
        for _ in range(400):
            child = os.fork()
            if child == 0:
                time.sleep(4)
                os._exit(0)
            children.append(child)
            time.sleep(0.01)
        stop.set()
        drawer.join()
        outcomes = [reap(child) for child in children]
        print(json.dumps({{"drawings": len(took), "longest": max(took), "outcomes": sorted(set(outcomes), key=str)}}))
    """), timeout=300)
    assert (finished.returncode, finished.stderr) == (0, "")
    result = json.loads(finished.stdout)
    assert result["outcomes"] == [0]
    assert result["drawings"] > 1
    assert result["longest"] < 2.0, result  # a bound on a hang: a drawing takes about 10 ms


@starts_threads_after_fork  # the child draws, on a thread of its own
def test_a_child_refuses_a_hand_built_circuit_that_a_drawing_of_its_parent_held(waiting_dot):
    # The parent's drawing holds the circuit lock while its dot waits for a go. The child's calls on
    # that circuit refuse at once, and one it builds itself works; the parent's drawing ends as
    # usual once it is let go.
    finished = run_python(script("""
        rc = nine_leaves(1)
    """ + holding_drawing(waiting_dot) + f"""
        child = os.fork()
        if child == 0:
            calls = {{
                "update": rc.update,
                "full_update": rc.full_update,
                "update_leaf": lambda: rc.update_leaf(0, [0.5], 1.0),
                "add_leaf": lambda: rc.add_leaf([0.5], 0.0, "x"),
                "to_dot": lambda: rc.to_dot("child.dot"),
                "to_svg": lambda: rc.to_svg("child.svg", False),
            }}
            refusals = {{}}
            for name, call in calls.items():
                start = time.monotonic()
                try:
                    call()
                    refusals[name] = None
                except RuntimeError as error:
                    refusals[name] = [str(error), time.monotonic() - start < 1.0]
            own = nine_leaves(1).full_update()["/t"]
            print(json.dumps([refusals, own, sorted(os.listdir("."))]), flush=True)
            del calls, rc  # dropped as the drawing left it, and the child ends as usual
            gc.collect()
            sys.exit(0)
        outcome = reap(child)
        open({str(waiting_dot.log / "go")!r}, "w").close()
        holder.join()
        print(json.dumps([outcome, drawn, rc.full_update()["/t"]]))
    """), timeout=300)
    assert (finished.returncode, finished.stderr) == (0, "")
    child, parent = finished.stdout.splitlines()
    refusals, own, files = json.loads(child)
    assert refusals == {name: [HELD, True] for name in
                        ["update", "full_update", "update_leaf", "add_leaf", "to_dot", "to_svg"]}
    assert own == pytest.approx([EXPECTED], abs=1e-12)
    assert files == ["holder.svg"]  # the parent's DOT text; the child wrote nothing
    outcome, drawn, value = json.loads(parent)
    assert (outcome, drawn) == (0, [None])
    assert value == pytest.approx([EXPECTED], abs=1e-12)
    assert waiting_dot.files() == {"holder.svg": "<svg>from dot</svg>\n"}


@forks_beside_allocating_threads  # the parent's thread allocates as it draws or updates
@pytest.mark.parametrize("busy, lanes", [("drawing", 1), ("updating", 256)])
def test_children_forked_beside_a_thread_on_a_hand_built_circuit_get_its_value_or_refuse(tmp_path, busy, lanes):
    # A parent thread draws the circuit with the real Graphviz, or updates it, in a loop; the main
    # thread forks 10 times beside it, and each child updates the inherited circuit. A child forked
    # while the thread held the circuit lock used to wait for it for ever.
    finished = run_python(script(f"""
        rc = nine_leaves({lanes})
        stop = threading.Event()
        rounds = [0]

        def busy():
            while not stop.is_set():
                if {busy!r} == "drawing":
                    rc.to_svg({str(tmp_path / "nine.svg")!r}, False)
                else:
                    rc.full_update()
                rounds[0] += 1

        thread = threading.Thread(target=busy)
        thread.start()
        deadline = time.monotonic() + 60
        while rounds[0] < 3 and time.monotonic() < deadline:
            time.sleep(0.001)
        outcomes = []
        for _ in range(10):
            child = os.fork()
            if child == 0:
                try:
                    lanes = rc.full_update()["/t"]
                    right = len(lanes) == {lanes} and all(abs(lane - {EXPECTED!r}) < 1e-12 for lane in lanes)
                    os._exit(0 if right and rc.update() == {{}} else 4)
                except RuntimeError as error:
                    if str(error) != HELD:
                        os._exit(5)
                try:
                    rc.update()  # refused like every other call
                    os._exit(6)
                except RuntimeError as error:
                    os._exit(3 if str(error) == HELD else 7)
            outcomes.append(reap(child))
            time.sleep(0.05)
        stop.set()
        thread.join()
        print(json.dumps({{"outcomes": outcomes, "after": rc.full_update()["/t"]}}))
    """), timeout=600)
    assert (finished.returncode, finished.stderr) == (0, "")
    result = json.loads(finished.stdout)
    assert len(result["outcomes"]) == 10
    assert set(result["outcomes"]) <= {0, 3}, result["outcomes"]  # the value, or the refusal: never "hung"
    assert result["after"] == pytest.approx([EXPECTED] * lanes, abs=1e-12)


def test_ctrl_c_ends_a_drawing_that_waits_for_the_circuit_lock(waiting_dot):
    # Another thread's drawing holds the circuit lock while its dot waits for a go; SIGINT comes
    # 0.5 s into the main thread's drawing, which waits for the lock.
    finished = run_python(script("""
        signal.signal(signal.SIGINT, signal.default_int_handler)
        rc = nine_leaves(1)
    """ + holding_drawing(waiting_dot) + f"""
        sent = []
        drawing = threading.Event()

        def interrupt():
            drawing.wait(60)
            time.sleep(0.5)  # into the drawing's wait
            sent.append(time.monotonic())
            os.kill(os.getpid(), signal.SIGINT)

        threading.Thread(target=interrupt).start()
        try:
            drawing.set()
            rc.to_svg("waiting.svg", False)
            outcome = "finished"
        except KeyboardInterrupt:
            outcome = "interrupted"
        late = time.monotonic() - sent[0]
        open({str(waiting_dot.log / "go")!r}, "w").close()
        holder.join()
        print(json.dumps([outcome, late, drawn, rc.full_update()["/t"]]))
    """), timeout=300)
    assert (finished.returncode, finished.stderr) == (0, "")
    outcome, late, drawn, value = json.loads(finished.stdout)
    assert outcome == "interrupted"
    assert late < 1.0, late
    assert drawn == [None]  # the holder's drawing ends as usual
    assert value == pytest.approx([EXPECTED], abs=1e-12)
    assert waiting_dot.files() == {"holder.svg": "<svg>from dot</svg>\n"}  # the waiting drawing wrote nothing
    assert [call["args"] for call in waiting_dot.calls()] == [["-Tsvg", "holder.svg"]]



def test_cancelled_drawings_leave_no_update_asleep_on_a_free_lock(tmp_path):
    # H updates a big circuit in a loop, so that the main thread's drawings mostly wait for the
    # lock, and an alarm 1-30 ms into each drawing raises and cancels it; C updates now and then. A
    # cancelled drawing that a release had woken kept that wake-up from C, which then slept on while
    # the lock was free, until some later taker had to sleep too. So every few drawings H and the
    # drawings pause: with nothing else holding the lock, C's updates must go on.
    finished = run_python(script("\n" + textwrap.indent(inspect.getsource(pair_rows), " " * 8) + f"""
        import random

        class Alarm(Exception):
            pass

        def alarm(signum, frame):
            raise Alarm()

        signal.signal(signal.SIGALRM, alarm)
        rng = random.Random(7)
        rc = quorl.ReactiveCircuit(64)
        probabilities, pairs = pair_rows()
        for k, p in enumerate(probabilities):
            rc.add_leaf([p] * 64, 0.0, f"l{{k}}")
        rc.add_sum_product(pairs, "/t")
        stop, h_pause, h_idle = threading.Event(), threading.Event(), threading.Event()
        c_calls, values = [0], set()

        def h():
            while not stop.is_set():
                if h_pause.is_set():
                    h_idle.set()
                    time.sleep(0.001)
                    continue
                h_idle.clear()
                rc.full_update()

        def c():
            while not stop.is_set():
                values.add(rc.full_update()["/t"][0])
                c_calls[0] += 1
                time.sleep(0.001)

        threads = [threading.Thread(target=h, daemon=True), threading.Thread(target=c, daemon=True)]
        for thread in threads:
            thread.start()
        drawings = {{"cancelled": 0, "drawn": 0}}
        quiet, stuck = 0, 0
        deadline = time.monotonic() + 45
        while time.monotonic() < deadline:
            for _ in range(5):
                try:
                    try:
                        signal.setitimer(signal.ITIMER_REAL, rng.uniform(0.001, 0.030))
                        rc.to_svg({str(tmp_path / "drawn.svg")!r}, False)
                        drawings["drawn"] += 1
                    finally:
                        signal.setitimer(signal.ITIMER_REAL, 0)
                except Alarm:
                    drawings["cancelled"] += 1
            h_pause.set()
            h_idle.wait(60)
            calls, waited = c_calls[0], time.monotonic()
            while c_calls[0] < calls + 2 and time.monotonic() - waited < 2.0:
                time.sleep(0.001)
            quiet += 1
            stuck += c_calls[0] < calls + 2  # C slept on, the lock free; the next drawing wakes it
            h_pause.clear()
        stop.set()
        for thread in threads:
            thread.join(10)
        print(json.dumps({{"drawings": drawings, "quiet": quiet, "stuck": stuck,
                          "ended": not any(thread.is_alive() for thread in threads),
                          "values": sorted(values)}}), flush=True)
        os._exit(0)
    """), timeout=300)
    assert (finished.returncode, finished.stderr) == (0, "")
    result = json.loads(finished.stdout)
    assert result["stuck"] == 0, result
    assert result["ended"], result
    assert result["drawings"]["cancelled"] > 10, result
    assert result["values"] == pytest.approx([pairs_expected()], rel=1e-12)
