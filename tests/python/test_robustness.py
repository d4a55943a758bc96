"""Failures that must not take the process down or break more than they touch: huge lane counts,
a writer far faster than its listener, daemon threads still inside the module at interpreter exit,
and PanicException across processes."""
import concurrent.futures
import json
import pickle
import re
import subprocess
import sys
import textwrap

import pytest

import quorl
from runtime_support import SANITIZER, needs_failing_allocations


def run_python(code, timeout=60):
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True,
                          timeout=timeout)


def test_a_lane_count_whose_byte_size_overflows_is_a_memory_error_not_a_crash():
    finished = run_python("""
        import quorl
        rc = quorl.ReactiveCircuit(2**61)
        rc.add_sum_product([[]], "t")
        for call in (rc.update, rc.full_update):
            try:
                call()
            except MemoryError:
                print("MemoryError")
        a = rc.add_leaf([0.5], 0.0, "a")
        rc.add_sum_product([[a]], "u")
        try:
            rc.drop_leaf(a)  # an edit that cannot allocate its edges fails; it never half-succeeds
        except MemoryError:
            print("MemoryError")
    """)
    assert (finished.returncode, finished.stdout, finished.stderr) == (0, "MemoryError\n" * 3, "")


# limited(headroom_mb, call), for the scripts below: call() under a limit on the address space of
# the process's size plus `headroom_mb`, lifted afterwards; its result, or the MemoryError's text.
LIMITED = """
import json, resource
import quorl

def limited(headroom_mb, call):
    hard = resource.getrlimit(resource.RLIMIT_AS)[1]
    with open("/proc/self/statm") as statm:
        limit = int(statm.read().split()[0]) * resource.getpagesize() + (headroom_mb << 20)
    resource.setrlimit(resource.RLIMIT_AS, (limit, hard))
    try:
        return call()
    except MemoryError as error:
        return ["MemoryError", str(error)]
    finally:
        resource.setrlimit(resource.RLIMIT_AS, (hard, hard))
"""


@needs_failing_allocations
@pytest.mark.parametrize("rows, headroom_mb, worth, must_fail", [
    # One row of 50,000 leaves of 1.0 new to the node: 4 bytes a leaf as an argument, tens in the
    # node and the leaves' dependents, more than 2 MB hold.
    ("[ones]", 2, 1.0, True),
    # 200,000 rows of three of the leaves of 0.5, each worth 0.125. They ran short under these
    # limits, and every later call raised PanicException.
    ("[[i % 8, (i + 3) % 8, (i + 5) % 8] for i in range(200000)]", 16, 25000.0, False),
    ("[[i % 8, (i + 3) % 8, (i + 5) % 8] for i in range(200000)]", 20, 25000.0, False),
])
def test_an_add_sum_product_short_of_memory_raises_memory_error_and_leaves_the_circuit_as_it_was(
        rows, headroom_mb, worth, must_fail):
    # 256 lanes; a node of 3,000 rows of two of 8 leaves of 0.5: 750 in every lane. The rows are
    # added under the limit, then again without it.
    finished = run_python(LIMITED + f"""
rc = quorl.ReactiveCircuit(256)
for i in range(8):
    rc.add_leaf([0.5] * 256, 0.0, "x%d" % i)
rc.add_sum_product([[i % 8, (i + 1) % 8] for i in range(3000)], "/t")
ones = [rc.add_leaf([1.0], 0.0, "y%d" % i) for i in range(50000)]
rows = {rows}
before = rc.full_update()["/t"]
added = limited({headroom_mb}, lambda: rc.add_sum_product(rows, "/t"))
after = rc.full_update()["/t"]
rc.add_sum_product(rows, "/t")
print(json.dumps([added, before, after, rc.full_update()["/t"]]))
""", timeout=120)
    assert (finished.returncode, finished.stderr) == (0, "")
    added, before, after, again = json.loads(finished.stdout)
    assert before == pytest.approx([750.0] * 256, rel=1e-12)
    if added is None:
        assert not must_fail
        assert after == pytest.approx([750.0 + worth] * 256, rel=1e-12)
    else:
        assert added[0] == "MemoryError"
        assert re.fullmatch(r'add_sum_product: out of memory while adding [\d,]+ rows? of up to [\d,]+ leaves to the '
                            r'node of target "/t", which holds 3,000 rows; the circuit is unchanged', added[1]), added
        assert after == before
    assert again == pytest.approx([after[0] + worth] * 256, rel=1e-12)


@needs_failing_allocations
def test_an_add_leaf_short_of_memory_raises_memory_error_and_leaves_the_circuit_as_it_was():
    # A leaf of a million lanes: 8 MB as the argument, which the limit leaves room for, and 8 MB
    # more for its value in the circuit, which it does not.
    finished = run_python(LIMITED + """
lanes = 1000000
rc = quorl.ReactiveCircuit(lanes)
a = rc.add_leaf([0.5], 0.0, "a")
rc.add_sum_product([[a]], "/t")
value = [0.25] * lanes
before = rc.full_update()["/t"]
added = limited(12, lambda: rc.add_leaf(value, 0.0, "b"))
after = rc.full_update()["/t"]
b = rc.add_leaf(value, 0.0, "b")
rc.add_sum_product([[a, b]], "/t")
print(json.dumps([added, b, set(before), set(after), set(rc.full_update()["/t"])], default=sorted))
""", timeout=120)
    assert (finished.returncode, finished.stderr) == (0, "")
    added, b, before, after, again = json.loads(finished.stdout)
    assert added == ["MemoryError", "add_leaf: out of memory while adding leaf 1, of 1,000,000 lanes, to the circuit; "
                                    "the circuit is unchanged"]
    assert (b, before, after) == (1, [0.5], [0.5])
    assert again == pytest.approx([0.5 + 0.5 * 0.25], rel=1e-12)


@needs_failing_allocations
@pytest.mark.parametrize("limit_mib", [4096, 1024])
def test_a_model_of_a_hundred_sources_under_an_address_space_limit_runs_or_raises_memory_error(limit_mib):
    # Each source has a receiving thread. The threads' allocator arenas (64 MiB of address space
    # each, up to eight per processor) once took the whole limit, and the process was ended.
    finished = run_python(f"""
        import resource, time
        resource.setrlimit(resource.RLIMIT_AS, ({limit_mib} << 20, {limit_mib} << 20))
        import quorl
        sources = ['a%d <- source("/s/a%d", Probability).' % (i, i) for i in range(100)]
        rules = ['alarm <- P(0.9) if a0.', 'alarm <- P(0.2) if a1.', 'alarm -> target("/alarm").']
        try:
            q = quorl.Quorl.compile("\\n".join(sources + rules))
            for i in range(100):
                q.make_writer("/s/a%d" % i).write([0.5], None)
            rc = q.get_reactive_circuit()
            deadline = time.monotonic() + 60
            while abs(rc.full_update()["/alarm"][0] - 0.505) > 1e-9 and time.monotonic() < deadline:
                time.sleep(0.001)
            print(rc.full_update()["/alarm"][0])
        except MemoryError:
            print("MemoryError")
    """, timeout=120)
    assert (finished.returncode, finished.stderr) == (0, "")
    # 1 - (1 - 0.9 * 0.5) * (1 - 0.2 * 0.5)
    assert finished.stdout == "MemoryError\n" or float(finished.stdout) == pytest.approx(0.505, abs=1e-9)


def test_a_writer_far_faster_than_its_listener_keeps_the_process_small_and_its_last_value_is_applied():
    # For ten seconds a thread writes 2,048-lane values to one source as fast as it can. The
    # listener takes a logarithm of every lane of every value, longer than a write takes, and the
    # channel once grew by a gigabyte a second. The child watches its resident set every 20 ms and
    # stops writing past 1 GB; without a sanitizer, whose shadow memory needs the address space,
    # a limit on that ends a runaway as well.
    finished = run_python(f"""
        import json, resource, threading, time
        if {SANITIZER!r} == "":
            resource.setrlimit(resource.RLIMIT_AS, (4 << 30, 4 << 30))
        import quorl

        def resident_mb():
            with open("/proc/self/status") as status:
                for line in status:
                    if line.startswith("VmRSS:"):
                        return int(line.split()[1]) / 1024

        q = quorl.Quorl.compile('a <- source("/a", Probability). t <- P(0.5) if a. t -> target("/t").', 2048)
        a = q.get_names().index("a")
        writer = q.make_writer("/a")
        # Made beforehand: building a list of 2,048 floats takes longer than the listener does.
        values = [[(k + 1) / 20 + lane / 1e7 for lane in range(2048)] for k in range(16)]
        stop = threading.Event()
        written = []

        def write():
            i = 0
            while not stop.is_set():
                i += 1
                writer.write(values[i % 16], None)
            written.append(i)

        start, peak = resident_mb(), 0.0
        thread = threading.Thread(target=write)
        thread.start()
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline and peak < 1024:
            time.sleep(0.02)
            peak = max(peak, resident_mb())
        stop.set()
        thread.join()
        last = values[written[0] % 16]
        deadline = time.monotonic() + 60
        while (max(abs(x - y) for x, y in zip(q.get_values()[a], last)) > 1e-12
               and time.monotonic() < deadline):
            time.sleep(0.01)
        print(json.dumps({{"writes": written[0], "start": start, "peak": peak, "last": last,
                          "leaf": q.get_values()[a], "target": q.get_reactive_circuit().update()["/t"]}}))
    """, timeout=180)
    assert (finished.returncode, finished.stderr) == (0, "")
    outcome = json.loads(finished.stdout)
    assert outcome["writes"] > 10000  # the writer ran flat out: about 100,000 a second without a sanitizer
    assert outcome["peak"] < 1024, outcome
    assert outcome["leaf"] == pytest.approx(outcome["last"], rel=0, abs=1e-12)
    assert outcome["target"] == pytest.approx([0.5 * p for p in outcome["last"]], rel=0, abs=1e-12)


def noisy_or(sensors):
    """The noisy-OR of `sensors` sources: each causes the target with probability 0.5."""
    return "\n".join([f's{i} <- source("/s{i}", Probability).' for i in range(sensors)] +
                     [f"t <- P(0.5) if s{i}." for i in range(sensors)] + ['t -> target("/t").'])


def then_a_small_compile(code):
    """A child's `code`, then a compile of the noisy-OR of two sensors fed 0.3 and 0.6, whose target
    it leaves in `small` once both values are applied."""
    return textwrap.dedent(code) + textwrap.dedent(f"""
        q = quorl.Quorl.compile({noisy_or(2)!r})
        q.make_writer("/s0").write([0.3], None)
        q.make_writer("/s1").write([0.6], None)
        rc = q.get_reactive_circuit()
        deadline = time.monotonic() + 60
        while abs(rc.full_update()["/t"][0] - 0.405) > 1e-9 and time.monotonic() < deadline:
            time.sleep(0.001)
        small = rc.full_update()["/t"][0]
    """)


SMALL_COMPILE_VALUE = 1 - (1 - 0.5 * 0.3) * (1 - 0.5 * 0.6)


@needs_failing_allocations
def test_a_compile_that_would_outgrow_memory_stops_with_the_count_and_the_reason():
    # 16 sensors make 4**16 - 3**16 stable models, about 4.3 billion, far beyond 4 GiB. The compile
    # stops, gives back what it took, and a small compile runs after it.
    finished = run_python(then_a_small_compile(f"""
        import json, resource, time
        resource.setrlimit(resource.RLIMIT_AS, (4 << 30, 4 << 30))
        import quorl
        start = time.monotonic()
        try:
            quorl.Quorl.compile({noisy_or(16)!r})
            stop = None
        except MemoryError as error:
            stop = str(error)
        took = time.monotonic() - start
        with open("/proc/self/status") as status:
            resident = next(int(line.split()[1]) << 10 for line in status if line.startswith("VmRSS:"))
    """) + "print(json.dumps([stop, took, resident, small]))", timeout=300)
    assert (finished.returncode, finished.stderr) == (0, "")
    stop, took, resident, small = json.loads(finished.stdout)
    found = re.fullmatch(
        r"The compile stopped after (\d+) stable models: with the clauses and circuit rows made of them, more would "
        r"outgrow the (\d+) MB that the process's address-space limit left to it\. Every stable model becomes a row "
        r"of the circuit, and their number doubles with every source, every category set \(a set of k categories "
        r"multiplies it by k\) and every rule cause \(each grounding of a probabilistic rule\); this model's program "
        r"has 16 sources \(a comparison counts as one\), no category sets and 16 rule causes\. Write one model per "
        r"target, holding only the sources and rules that the target needs\.", stop or "")
    assert found, stop
    models, megabytes = int(found[1]), int(found[2])
    assert 0 < models < 4**16 - 3**16
    assert 0 < megabytes < 4096
    assert took < 60
    assert resident < 256 << 20  # the models and their memory are given back
    assert small == pytest.approx(SMALL_COMPILE_VALUE, abs=1e-9)


def test_daemon_threads_inside_an_update_at_interpreter_exit_end_cleanly():
    # At exit CPython ends a daemon thread that wants the interpreter lock back by unwinding it:
    # that unwinding must pass every frame of the module. The main thread ends while the four
    # threads are inside their calls.
    code = """
        import threading
        import quorl
        rc = quorl.ReactiveCircuit(1)
        rc.add_leaf([0.5], 0.0, "a")
        rc.add_sum_product([[0]], "t")
        def loop():
            while True:
                rc.full_update()
        for _ in range(4):
            threading.Thread(target=loop, daemon=True).start()
    """
    for _ in range(20):
        finished = run_python(code)
        assert (finished.returncode, finished.stderr) == (0, "")


def test_the_panic_exception_is_reachable_and_catchable_by_name():
    assert "PanicException" not in quorl.__all__
    with pytest.raises(quorl.PanicException) as caught:
        quorl.ReactiveCircuit.from_sum_product(1, [], "t")
    assert type(caught.value) is quorl.PanicException
    assert quorl.PanicException.__module__ == "quorl"


def test_the_panic_exception_survives_pickling():
    with pytest.raises(quorl.PanicException) as caught:
        quorl.ReactiveCircuit.from_sum_product(1, [], "t")
    again = pickle.loads(pickle.dumps(caught.value))
    assert type(again) is quorl.PanicException
    assert again.args == ("sum_product cannot be empty!",)


def make_empty_circuit():
    quorl.ReactiveCircuit.from_sum_product(1, [], "t")


def test_a_worker_process_raising_the_panic_exception_hands_it_to_the_parent():
    with concurrent.futures.ProcessPoolExecutor(1) as pool:
        with pytest.raises(quorl.PanicException) as caught:
            pool.submit(make_empty_circuit).result(timeout=60)
    assert caught.value.args == ("sum_product cannot be empty!",)


@needs_failing_allocations
def test_a_grounding_that_runs_out_of_memory_is_a_memory_error_naming_the_rule_and_a_small_compile_runs_after_it():
    # h(X, Y) over 2,000 facts n(...) has four million ground instances, more than 400 MB of address
    # space hold: clingo's grounding runs out of memory after about 5 s. It raised PanicException
    # "Failed to ground the ASP with Clingo.: Call to clingo_control_ground() failed (BadAlloc):
    # bad_alloc", which neither `except MemoryError` nor `except Exception` catches.
    facts = " ".join(f"n({i})." for i in range(2000))
    grid = f's <- source("/s", Probability).\n{facts}\nh(X, Y) if n(X) and n(Y).\nt if s and h(1, 2).\nt -> target("/t").'
    finished = run_python(then_a_small_compile(f"""
        import json, resource, time
        resource.setrlimit(resource.RLIMIT_AS, (400 << 20, 400 << 20))
        import quorl
        try:
            quorl.Quorl.compile({grid!r})
            stop = None
        except Exception as error:
            stop = [type(error).__name__, str(error)]
    """) + "print(json.dumps([stop, small]))", timeout=120)
    assert (finished.returncode, finished.stderr) == (0, "")
    stop, small = json.loads(finished.stdout)
    assert stop is not None and stop[0] == "MemoryError", stop
    found = re.fullmatch(
        r"Grounding the model's program ran out of memory when the solver held ([\d,]+) ground atoms, ([\d,]+) of "
        r"them of h/2, derived by the rule \"h\(X, Y\) if n\(X\) and n\(Y\)\.\" on line 3\. A rule has a ground "
        r"instance for every combination of values of its variables that its body allows, so their number "
        r"multiplies with every variable: write rules with fewer variables, or whose variables take fewer values\.",
        stop[1])
    assert found, stop[1]
    held, grid_atoms = (int(count.replace(",", "")) for count in found.groups())
    assert 0 < grid_atoms <= 2000 * 2000
    assert held >= grid_atoms + 2000  # the facts n(...) at least
    assert small == pytest.approx(SMALL_COMPILE_VALUE, abs=1e-9)


@needs_failing_allocations
@pytest.mark.parametrize("headroom_mib", [4, 8])
def test_a_result_that_memory_cannot_hold_is_a_memory_error_and_the_runtime_goes_on(headroom_mib):
    # 400 sources of 2,048 lanes: get_values() makes 802 lists of 2,048 floats, about 40 MB, more
    # than a few MB of address space hold. Such a result raised PanicException "Python API call
    # failed", which `except Exception` misses.
    sources = [f's{i} <- source("/s{i}", Probability).' for i in range(400)]
    finished = run_python(LIMITED + f"""
import time, warnings
warnings.simplefilter("ignore")  # the model has no target
q = quorl.Quorl.compile({chr(10).join(sources + ["r <- P(0.25)."])!r}, 2048)
outcomes = []
for call in (q.get_values, q.get_frequencies) * 3:
    outcome = limited({headroom_mib}, lambda: len(call()))
    outcomes.append(outcome[0] if isinstance(outcome, list) else outcome)
q.make_writer("/s7").write([0.5] * 2048, None)
deadline = time.monotonic() + 60
while q.get_values()[q.get_names().index("s7")][0] != 0.5 and time.monotonic() < deadline:
    time.sleep(0.001)
leaves = {{name: sorted(set(lanes)) for name, lanes in zip(q.get_names(), q.get_values())}}
print(json.dumps([outcomes, leaves, len(q.get_frequencies())]))
    """, timeout=120)
    assert (finished.returncode, finished.stderr) == (0, "")
    outcomes, leaves, frequencies = json.loads(finished.stdout)
    assert set(outcomes[0::2]) <= {802, "MemoryError"} and set(outcomes[1::2]) <= {802, "MemoryError"}
    assert "MemoryError" in outcomes  # the limit bit
    expected = {f"s{i}": [0.0] for i in range(400)} | {f"-s{i}": [1.0] for i in range(400)}
    expected |= {"s7": [0.5], "-s7": [0.5]}
    # The cause leaf of the rule and its twin, whatever their generated names: the two values left.
    causes = {name: lanes for name, lanes in leaves.items() if name not in expected}
    assert sorted(causes.values()) == [[0.25], [0.75]]
    assert {name: leaves[name] for name in expected} == expected
    assert frequencies == 802
