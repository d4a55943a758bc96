"""Ctrl-C during a long compile: the compile stops soon, raises KeyboardInterrupt and leaves no
thread or memory behind, whichever stage it is in when the signal comes. Each case runs in a child
process that the test interrupts."""
import json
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


@pytest.mark.parametrize("extra, delay, bound", [
    pytest.param("", 1.0, 0.5, id="solving"),  # typically below 0.1 s
    pytest.param(LONG_BODY, 0.5, 1.0, id="long-body"),
    pytest.param(DEEP_NESTING, 0.5, 1.0, id="deep-nesting"),
    pytest.param(NEGATION_LOOP, 1.0, 2.0, id="negation-loop", marks=reads_a_long_model_slowly),
])
def test_ctrl_c_stops_a_long_compile_soon_and_leaves_nothing_behind(extra, delay, bound, tmp_path):
    statements = tmp_path / "extra.qrl"  # a file: a long model exceeds what an argument may hold
    statements.write_text(extra)
    child = subprocess.Popen([sys.executable, "-c", CHILD, str(statements)], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True)
    try:
        assert child.stdout.readline() == "compiling\n"
        time.sleep(delay)  # this far into the compile
        sent = time.monotonic()  # the clock is the system's, shared with the child
        child.send_signal(signal.SIGINT)
        out, err = child.communicate(timeout=120)
    finally:
        child.kill()
    assert (child.returncode, err) == (0, "")
    outcome = json.loads(out)
    assert "interrupted" in outcome, outcome
    assert outcome["interrupted"] - sent < bound, outcome["interrupted"] - sent
    threads_before, threads_after = outcome["threads"]
    assert threads_after == threads_before
    resident_before, resident_after = outcome["resident"]
    if SANITIZER != "thread":  # the sanitizer's shadow of the memory the compile freed stays resident
        assert resident_after < resident_before + 200
    assert outcome["names"] == ["a", "-a", "t_cause_0", "-t_cause_0"]
