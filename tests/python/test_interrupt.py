"""Ctrl-C during a long compile: the compile stops soon, raises KeyboardInterrupt and leaves no
thread or memory behind. Each case runs in a child process that the test interrupts."""
import json
import signal
import subprocess
import sys
import textwrap
import time

from runtime_support import SANITIZER

# Every source is a free choice, so the compile enumerates 2^22 stable models: several seconds
# and over a gigabyte when nothing stops it.
CHILD = textwrap.dedent("""
    import json, os, signal, sys, time
    import quorl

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
        f's{i} <- source("/s{i}", Probability).\\nu{i} if s{i}.\\n' for i in range(22))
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


def test_ctrl_c_stops_a_long_compile_soon_and_leaves_nothing_behind():
    child = subprocess.Popen([sys.executable, "-c", CHILD], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             text=True)
    try:
        assert child.stdout.readline() == "compiling\n"
        time.sleep(1.0)  # one second into the compile
        sent = time.monotonic()  # the clock is the system's, shared with the child
        child.send_signal(signal.SIGINT)
        out, err = child.communicate(timeout=120)
    finally:
        child.kill()
    assert (child.returncode, err) == (0, "")
    outcome = json.loads(out)
    assert "interrupted" in outcome, outcome
    assert outcome["interrupted"] - sent < 0.5  # typically below 0.1 s
    threads_before, threads_after = outcome["threads"]
    assert threads_after == threads_before
    resident_before, resident_after = outcome["resident"]
    if SANITIZER != "thread":  # the sanitizer's shadow of the memory the compile freed stays resident
        assert resident_after < resident_before + 200
    assert outcome["names"] == ["a", "-a", "t_cause_0", "-t_cause_0"]
