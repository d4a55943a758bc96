"""Threads that the system cannot start, under a tight limit on the address space: updates run on
the threads there are, down to the caller's own, and compiles give their runtime or raise an
exception that callers catch; the process never ends. Each case runs in a process of its own, as
an abort is what is at stake."""
import inspect
import json
import textwrap

import pytest

from runtime_support import needs_failing_allocations
from test_robustness import noisy_or, run_python

# One node of 6,000 rows, each the product of two of 64 leaves of 0.5: 6,000 * 0.25.
WIDE_VALUE = 1500.0
OUTCOMES = """
def outcome(call):
    try:
        return call()
    except (MemoryError, RuntimeError) as error:
        return [type(error).__name__, str(error)]
    except BaseException as error:
        return ["uncaught " + type(error).__name__, str(error)]
"""
# noisy_or_alarm, for the scripts below, compiles the noisy-OR of `sensors` sensors, writes 0.5 to
# each and returns the target once it holds 1 - 0.75^sensors, as each fires with 0.5 (bounded).
NOISY_OR_ALARM = inspect.getsource(noisy_or) + """
def noisy_or_alarm(sensors):
    q = quorl.Quorl.compile(noisy_or(sensors))
    for i in range(sensors):
        q.make_writer("/s%d" % i).write([0.5], None)
    rc = q.get_reactive_circuit()
    deadline = time.monotonic() + 60
    while abs(rc.full_update()["/t"][0] - (1 - 0.75 ** sensors)) > 1e-9 and time.monotonic() < deadline:
        time.sleep(0.001)
    return rc.full_update()["/t"][0]
"""


@needs_failing_allocations
@pytest.mark.parametrize("headroom_mb", [16, 24, 32])
def test_updates_with_little_address_space_left_give_the_value_or_raise(headroom_mb):
    # The pool's library once started workers that the limit had no room for, from a worker,
    # where its failure ended the process.
    finished = run_python(f"""
        import json, resource
        import quorl
        {textwrap.indent(OUTCOMES, " " * 8).strip()}
        rc = quorl.ReactiveCircuit(1)
        l = [rc.add_leaf([0.5], 0.0, "x%d" % i) for i in range(64)]
        rc.add_sum_product([[l[i % 64], l[(i * 7 + 1) % 64]] for i in range(6000)], "/t")
        with open("/proc/self/statm") as statm:
            limit = int(statm.read().split()[0]) * resource.getpagesize() + ({headroom_mb} << 20)
        resource.setrlimit(resource.RLIMIT_AS, (limit, resource.getrlimit(resource.RLIMIT_AS)[1]))
        print(json.dumps([outcome(lambda: rc.full_update()["/t"][0]) for _ in range(20)]))
    """)
    assert (finished.returncode, finished.stderr) == (0, "")
    outcomes = json.loads(finished.stdout)
    assert len(outcomes) == 20
    for value in outcomes:
        assert value == pytest.approx(WIDE_VALUE, abs=1e-9) or value[0] in ("MemoryError", "RuntimeError"), value


@needs_failing_allocations
def test_compiles_with_little_address_space_left_give_their_runtime_or_raise():
    # Each compile starts a thread for its work and one per source; under the tighter limits the
    # system refuses some, which once raised PanicException.
    finished = run_python(f"""
        import json, resource, time
        import quorl
        {textwrap.indent(OUTCOMES, " " * 8).strip()}
        {textwrap.indent(NOISY_OR_ALARM, " " * 8).strip()}

        outcomes = []
        hard = resource.getrlimit(resource.RLIMIT_AS)[1]
        for headroom_mb in [0, 1, 2, 4, 8, 12, 16, 24, 32, 64]:
            resource.setrlimit(resource.RLIMIT_AS, (hard, hard))
            with open("/proc/self/statm") as statm:
                limit = int(statm.read().split()[0]) * resource.getpagesize() + (headroom_mb << 20)
            resource.setrlimit(resource.RLIMIT_AS, (limit, hard))
            outcomes.append(outcome(lambda: noisy_or_alarm(3)))
        print(json.dumps(outcomes))
    """)
    assert (finished.returncode, finished.stderr) == (0, "")
    outcomes = json.loads(finished.stdout)
    assert len(outcomes) == 10
    for value in outcomes:
        assert value == pytest.approx(1 - 0.75**3, abs=1e-9) or value[0] in ("MemoryError", "RuntimeError"), value
    assert outcomes[-1] == pytest.approx(1 - 0.75**3, abs=1e-9)  # 64 MB is plenty


@needs_failing_allocations
def test_six_threads_compiling_under_a_gigabyte_give_their_value_or_raise():
    # Each of six threads compiles and updates, three times, a model of 19 sources that each a
    # rule reads: 2^19 stable models, more than a gigabyte holds for six at once, so that most
    # compiles stop for memory while the others start their receiving threads and the pool's.
    # The target is its own cause of 0.5, whatever the sources.
    finished = run_python(f"""
        import json, resource, threading
        resource.setrlimit(resource.RLIMIT_AS, (1000 << 20, resource.getrlimit(resource.RLIMIT_AS)[1]))
        import quorl
        {textwrap.indent(OUTCOMES, " " * 8).strip()}
        MODEL = 't <- P(0.5).\\nt -> target("/t").\\n' + "".join(
            's%d <- source("/s%d", Probability).\\nu%d if s%d.\\n' % (i, i, i, i) for i in range(19))
        outcomes = []

        def compile_three():
            for _ in range(3):
                outcomes.append(outcome(lambda: quorl.Quorl.compile(MODEL).get_reactive_circuit().full_update()["/t"][0]))

        threads = [threading.Thread(target=compile_three) for _ in range(6)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        print(json.dumps(outcomes))
    """, timeout=300)
    assert (finished.returncode, finished.stderr) == (0, "")
    outcomes = json.loads(finished.stdout)
    assert len(outcomes) == 18
    for value in outcomes:
        assert value == pytest.approx(0.5, abs=1e-12) or value[0] in ("MemoryError", "RuntimeError"), value
