"""Ctrl-C during a long compile or a long drawing: the compile stops soon, raises
KeyboardInterrupt and leaves no thread or memory behind, whichever stage it is in when the signal
comes; the drawing ends Graphviz, raises KeyboardInterrupt and leaves the circuit usable. Each case
runs in a child process that the test interrupts."""
import inspect
import json
import os
import signal
import subprocess
import sys
import textwrap
import time

import pytest

from runtime_support import SANITIZER, reads_a_long_model_slowly

# Every source is a free choice, so the compile enumerates 2^22 stable models: several seconds
# and over a gigabyte when nothing stops it. The child adds the statements of the file it is given
# (argv[1]) to the model.
CHILD = textwrap.dedent("""
    import json, os, signal, sys, time, warnings
    import quorl

    # The statements added are about the time a compile takes, whatever warnings reading them gives.
    warnings.simplefilter("ignore")

    # Ctrl-C raises KeyboardInterrupt here also when the test runs with SIGINT ignored, as a shell's
    # background job does: the child would inherit that and never see the signal.
    signal.signal(signal.SIGINT, signal.default_int_handler)

    def resident_mb():
        with open("/proc/self/status") as status:
            for line in status:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1]) / 1024

    def thread_count():
        return len(os.listdir("/proc/self/task"))

    model = "t <- P(0.5).\\nt -> target(\\"/t\\").\\n" + "".join(
        f's{i} <- source("/s{i}", Probability).\\nu{i} if s{i}.\\n' for i in range(22)) + open(sys.argv[1]).read()
    threads, resident = thread_count(), resident_mb()
    print("compiling", flush=True)
    try:
        quorl.Quorl.compile(model)
        outcome = {"finished": time.monotonic()}
    except KeyboardInterrupt:
        outcome = {"interrupted": time.monotonic()}
    deadline = time.monotonic() + 30
    while thread_count() > threads and time.monotonic() < deadline:
        time.sleep(0.01)
    outcome.update(threads=[threads, thread_count()], resident=[resident, resident_mb()])
    again = quorl.Quorl.compile('a <- source("/a", Probability). t <- P(0.5) if a. t -> target("/t").')
    outcome["names"] = again.get_names()
    print(json.dumps(outcome), flush=True)
""")

# A body of 8,000 literals, and the same body written as 10,000-deep nesting (each "f(" is read
# as a literal f): clingo orders a body's literals in time quadratic in their number, seconds for
# either when grounded as one rule.
LONG_BODY = "v if " + " and ".join(f"a{i}" for i in range(8000)) + ".\n"
DEEP_NESTING = "w if " + "f(" * 10000 + "a" + ")" * 10000 + ".\n"
# A loop through "not" of 150,000 atoms, refused after about 3 s, half of it grounding: the signal
# lands while clingo grounds, which it cannot interrupt, and the compile stops as the ground rules
# are handed over, before the loop is sought (27 s late, when the loop search could not stop).
NEGATION_LOOP = "z0 if t and not z149999.\n" + "".join(f"z{k} if z{k - 1}.\n" for k in range(1, 150000))


def process_children(pid):
    """The processes whose parent is `pid`, zombies left out."""
    found = []
    for entry in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{entry}/stat") as stat:
                fields = stat.read().rpartition(")")[2].split()
        except OSError:
            continue
        if int(fields[1]) == pid and fields[0] != "Z":
            found.append(int(entry))
    return found


def interrupted(arguments, first_lines, delay):
    """Runs a child script with its arguments, reads the lines it prints before its long work,
    waits `delay` seconds more and sends it SIGINT. Returns those lines, when the signal was sent
    (the clock is the system's, shared with the child), the child's own children at that moment,
    and the outcome it prints last. Whatever it still runs at the end is killed."""
    child = subprocess.Popen([sys.executable, "-c", *arguments], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             text=True)
    try:
        first = [child.stdout.readline() for _ in range(first_lines)]
        time.sleep(delay)
        running = process_children(child.pid)
        sent = time.monotonic()
        child.send_signal(signal.SIGINT)
        out, err = child.communicate(timeout=120)
    finally:
        for pid in process_children(child.pid):  # a program that the interrupt left running
            os.kill(pid, signal.SIGKILL)
        child.kill()
    assert (child.returncode, err) == (0, "")
    outcome = json.loads(out)
    assert "interrupted" in outcome, outcome
    return first, sent, running, outcome


@pytest.mark.parametrize("extra, delay, bound", [
    pytest.param("", 1.0, 0.5, id="solving"),  # typically below 0.1 s
    pytest.param(LONG_BODY, 0.5, 1.0, id="long-body"),
    pytest.param(DEEP_NESTING, 0.5, 1.0, id="deep-nesting"),
    pytest.param(NEGATION_LOOP, 1.0, 2.0, id="negation-loop", marks=reads_a_long_model_slowly),
])
def test_ctrl_c_stops_a_long_compile_soon_and_leaves_nothing_behind(extra, delay, bound, tmp_path):
    statements = tmp_path / "extra.qrl"  # a file: a long model exceeds what an argument may hold
    statements.write_text(extra)
    first, sent, _, outcome = interrupted([CHILD, str(statements)], 1, delay)
    assert first == ["compiling\n"]
    assert outcome["interrupted"] - sent < bound, outcome["interrupted"] - sent
    threads_before, threads_after = outcome["threads"]
    assert threads_after == threads_before
    resident_before, resident_after = outcome["resident"]
    if SANITIZER != "thread":  # the sanitizer's shadow of the memory the compile freed stays resident
        assert resident_after < resident_before + 200
    assert outcome["names"] == ["a", "-a", "t_cause_0", "-t_cause_0"]


# Six rooms, fourteen door facts and a spread that recurses along them; fire is seen in each room,
# the wind is calm, windy or a storm. Adapted after 60 writes to one source, its circuit has 33
# leaves and 32,769 nodes, on which Graphviz's dot runs for many minutes. The child draws it with
# the method named by argv[1], then reports when the drawing ended, its own child processes, and
# the alarm once a fire in r6 and a windy day are certain: the circuit must still work.
DRAWING_CHILD = inspect.getsource(process_children) + textwrap.dedent("""
    import json, os, resource, signal, sys, time
    if os.environ.get("QUORL_SANITIZER", "") == "":  # Graphviz inherits the limit
        resource.setrlimit(resource.RLIMIT_AS, (4 << 30, 4 << 30))
    import quorl

    signal.signal(signal.SIGINT, signal.default_int_handler)
    rooms = ["r1", "r2", "r3", "r4", "r5", "r6"]
    doors = [("r1", "r2"), ("r2", "r1"), ("r2", "r3"), ("r3", "r2"), ("r3", "r4"), ("r4", "r3"), ("r4", "r5"),
             ("r5", "r4"), ("r5", "r6"), ("r6", "r5"), ("r1", "r3"), ("r3", "r5"), ("r2", "r4"), ("r4", "r6")]
    model = "\\n".join(
        [f"room({r})." for r in rooms] + [f"door({a}, {b})." for a, b in doors]
        + [f'fire({r}) <- source("/fire/{r}", Probability).' for r in rooms]
        + [f"risky({r})." for r in rooms[:3]]
        + ['{calm, windy, storm} <- source("/wind", Categorical).',
           "spread(X, Y) <- P(0.3) if door(X, Y) and risky(X).",
           "wiring <- P(0.1).", "burning(r2) if wiring.", "burning(X) if fire(X).",
           "burning(Y) if burning(X) and door(X, Y) and spread(X, Y).",
           "alarm if burning(r6) and windy.", "alarm if burning(r6) and storm.",
           'alarm -> target("/alarm").'])
    q = quorl.Quorl.compile(model)
    rc = q.get_reactive_circuit()
    fire = q.make_writer("/fire/r1")
    for k in range(60):
        fire.write([0.2 + 0.1 * (k % 2)], 1000.0 + 0.05 * k)
    leaf = q.get_names().index("fire(r1)")
    deadline = time.monotonic() + 60
    while q.get_frequencies()[leaf] < 10 and time.monotonic() < deadline:
        time.sleep(0.01)
    rc.update()
    rc.adapt(1.0, 10)
    print(len(q.get_names()), flush=True)

    try:
        if sys.argv[1] == "to_svg":
            rc.to_svg(sys.argv[2], False)
        else:
            rc.to_combined_svg(sys.argv[2])
        outcome = {"finished": time.monotonic()}
    except KeyboardInterrupt:
        outcome = {"interrupted": time.monotonic()}
    outcome["children"] = process_children(os.getpid())
    q.make_writer("/fire/r6").write([1.0], None)
    q.make_categorical_writer("/wind").write([0.0, 1.0, 0.0], None)
    fed = [q.get_names().index(name) for name in ("fire(r6)", "windy")]
    deadline = time.monotonic() + 60
    while any(q.get_values()[i] != [1.0] for i in fed) and time.monotonic() < deadline:
        time.sleep(0.01)
    outcome["alarm"] = rc.update()["/alarm"]
    print(json.dumps(outcome), flush=True)
""")


@pytest.mark.parametrize("method", ["to_svg", "to_combined_svg"])
def test_ctrl_c_ends_a_long_drawing_at_once_and_leaves_the_circuit_usable(tmp_path, method):
    first, sent, graphviz, outcome = interrupted([DRAWING_CHILD, method, str(tmp_path / "c.svg")], 2, 2.0)
    # Adaptation printed the levels: the pair of the source written keeps the top, every other leaf
    # goes a level down. Then the leaves were counted.
    assert [json.loads(line) for line in first] == [[0, 0] + [1] * 31, 33]
    assert outcome["interrupted"] - sent < 1.0, outcome["interrupted"] - sent
    assert len(graphviz) == 1  # Graphviz was running when the signal came, and is gone since
    assert outcome["children"] == []
    assert outcome["alarm"] == pytest.approx([1.0], abs=1e-9)
