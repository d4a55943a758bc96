"""References, memory, threads, descriptors and files: calls on the success and the failure paths
keep the reference counts of their arguments and of the type objects and leak no Python objects,
dropped runtimes and writers give their threads and descriptors back, and a small compile reads
no file of the system."""
import gc
import json
import os
import re
import shutil
import subprocess
import sys
import textwrap
import tracemalloc

import pytest

import quorl
from runtime_support import SANITIZER, compiled, fd_count, raises_thousands_of_times, thread_ids, wait_until
from test_writers import MODEL as WRITERS_MODEL

RC = quorl.ReactiveCircuit
CALLS = 10_000


def panic_type():
    try:
        RC.from_sum_product(1, [], "t")
    except BaseException as error:  # noqa: BLE001
        return type(error)


class CausedTypeError:
    """A number whose conversion raises a new TypeError caused by `root` each time."""

    def __init__(self, root):
        self.root = root

    def __float__(self):
        raise TypeError("inner") from self.root


def fresh_text(text):
    return "".join(list(text))  # not interned, so its count is ours alone


def counts(objects):
    return [sys.getrefcount(o) for o in objects]


def fail_each(cases):
    """Runs each call, which must raise its error class."""
    for call, error in cases:
        try:
            call()
        except error:
            pass
        else:
            pytest.fail("no error")


def assert_counts_stable(objects, calls):
    gc.collect()  # cycles left by earlier tests (tracebacks holding circuits) must not end mid-count
    before = counts(objects)
    for i in range(CALLS):
        calls(i)
    assert counts(objects) == before


def test_success_paths_keep_reference_counts(tmp_path):
    rc = RC(2)
    value, token, rows, gradients = [0.5, 0.25], fresh_text("token"), [[0], []], {fresh_text("a"): 1.0}
    rc.add_leaf(value, 0.0, token)
    rc.add_sum_product(rows, token)
    path = fresh_text(str(tmp_path / "c.dot"))
    objects = [value, token, rows, rows[0], gradients, RC, type(rc), path]

    def calls(i):
        rc.update_leaf(0, value, float(i))
        rc.update()
        rc.full_update()
        rc.drop_leaf(0)
        rc.lift_leaf(0)
        rc.to_dot(path)
        RC(2)
        RC.from_sum_product(1, [[]], token)
        RC(value_size=2).add_leaf(value, 0.0, token)

    assert_counts_stable(objects, calls)


def test_growing_a_circuit_keeps_reference_counts():
    rc = RC(1)
    value, token, rows = [0.5], fresh_text("leaf"), [[0]]
    rc.add_leaf(value, 0.0, token)
    assert_counts_stable([value, token, rows, rows[0]], lambda i: (rc.add_leaf(value, 0.0, token),
                                                                   rc.add_sum_product(rows, token)))


@raises_thousands_of_times
def test_failure_paths_keep_reference_counts():
    rc = RC(1)
    value, token, gradients, atoms = [0.5], fresh_text("t"), {fresh_text("a"): 1.0}, [fresh_text("a")]
    root = KeyError("root")
    caused = CausedTypeError(root)
    bad_rows = [[0, 5]]
    rc.add_leaf(value, 0.0, token)
    panic = panic_type()
    missing, with_nul = fresh_text("/nonexistent/c.dot"), fresh_text("c\0.svg")
    improbable, wide, nul_token = [1.5], [0.5, 0.5], fresh_text("t\0")
    objects = [value, token, gradients, atoms, root, caused, bad_rows, RC, panic, missing, with_nul, improbable, wide,
               nul_token]

    def failing(i):
        fail_each([(lambda: rc.update_leaf(9, value, 1.0), IndexError),
                   (lambda: rc.update_leaf(token, value, 1.0), TypeError),
                   (lambda: rc.update_leaf(0, [caused], 1.0), TypeError),
                   (lambda: rc.update_leaf(-1, value, 1.0), OverflowError),
                   (lambda: rc.update_leaf(0, improbable, 1.0), ValueError),
                   (lambda: rc.update_leaf(0, wide, 1.0), ValueError),
                   (lambda: rc.update_leaf(0, value, float("inf")), ValueError),
                   (lambda: rc.add_leaf(improbable, 0.0, token), ValueError),
                   (lambda: rc.add_leaf(wide, 0.0, token), ValueError),
                   (lambda: rc.add_leaf(value, 0.0, nul_token), ValueError),
                   (lambda: rc.add_sum_product([[0]], nul_token), ValueError),
                   (lambda: rc.adapt(-1.0, 1), ValueError),
                   (lambda: rc.add_sum_product(bad_rows, token), IndexError),
                   (lambda: rc.fit(gradients, 0.1, 1.0, atoms, 1.0), RuntimeError),
                   (lambda: rc.gradient_update(), RuntimeError),
                   (lambda: rc.update_leaf(0, value, 1.0, token=token), TypeError),
                   (lambda: RC.from_sum_product(1, bad_rows, token), IndexError),
                   (lambda: RC(0), ValueError),
                   (lambda: RC.from_sum_product(0, [[]], token), ValueError),
                   (lambda: RC.from_sum_product(1, [], token), panic),
                   (lambda: rc.drop_leaf(9), IndexError),
                   (lambda: rc.lift_leaf(9), IndexError),
                   (lambda: rc.adapt(token, 1), TypeError),
                   (lambda: rc.to_dot(missing), OSError),
                   (lambda: rc.to_svg(with_nul, True), OSError),
                   (lambda: rc.to_combined_svg(with_nul), OSError)])

    assert_counts_stable(objects, failing)


@raises_thousands_of_times
def test_results_and_errors_leak_no_python_objects():
    rc = RC(4)
    for i in range(8):
        rc.add_leaf([0.5] * 4, 0.0, f"l{i}")
    rc.add_sum_product([[i, (i + 1) % 8] for i in range(8)], "/a")
    rc.add_sum_product([[i] for i in range(8)], "/b")

    def calls():
        for i in range(1000):
            rc.full_update()
            try:
                rc.update_leaf(0, [0.5, "x"], 1.0)
            except TypeError:
                pass
            try:
                RC.from_sum_product(1, [[3]], "t")
            except IndexError:
                pass

    calls()
    tracemalloc.start()
    try:
        calls()
        before = tracemalloc.get_traced_memory()[0]
        calls()
        calls()
        grown = tracemalloc.get_traced_memory()[0] - before
    finally:
        tracemalloc.stop()
    assert grown < 64 * 1024


ALARM = ('burglary <- source("/s/burglary", Probability). earthquake <- source("/s/quake", Probability). '
         'alarm <- P(0.9) if burglary. alarm <- P(0.2) if earthquake. alarm -> target("/alarm").')


def test_quorl_success_paths_keep_reference_counts():
    model, semiring = fresh_text(ALARM), fresh_text("ProbGradient")
    q = quorl.Quorl.compile(model, 1, False, semiring)
    gradients = {fresh_text("alarm_cause_0"): 0.0, fresh_text("burglary"): 1.0}
    parameters, channel, atom = [fresh_text("alarm#0")], fresh_text("/s/burglary"), fresh_text("burglary")
    objects = [model, semiring, gradients, parameters, channel, atom, quorl.Quorl, quorl.ReactiveCircuit]

    def calls(i):
        q.get_names()
        q.get_frequencies()
        q.get_values()
        q.get_parameter_groups()
        q.get_reactive_circuit().gradient_update()
        q.source_gradients(gradients, channel)
        q.source_gradients_for(gradients, atom)
        q.fit_parameters(gradients, 0.1, 1.0, parameters, float(i))
        quorl.Quorl.compile(model, 1, False, semiring)

    assert_counts_stable(objects, calls)


@raises_thousands_of_times
def test_quorl_failure_paths_keep_reference_counts():
    model, unknown, semiring = fresh_text(ALARM), fresh_text("Log-Prob"), fresh_text("ProbGradient")
    q, g = quorl.Quorl.compile(model), quorl.Quorl.compile(model, semiring="ProbGradient")
    gradients, channel, parameters = {fresh_text("burglary"): 1.0}, fresh_text("/s/burglary"), fresh_text("alarm#0")
    missing, groups = fresh_text("/s/missing"), [fresh_text("alarm#0"), fresh_text("alarm#9")]
    objects = [model, unknown, semiring, gradients, channel, parameters, missing, groups, groups[1], quorl.Quorl]

    def failing(i):
        fail_each([(lambda: quorl.Quorl.compile(model, 1, False, unknown), RuntimeError),
                   (lambda: quorl.Quorl.compile(model, 2, False, semiring), ValueError),
                   (lambda: quorl.Quorl.compile(model, 0), RuntimeError),
                   (lambda: quorl.Quorl.compile(model, 1, 1), TypeError),
                   (lambda: g.source_gradients(gradients, missing), RuntimeError),
                   (lambda: g.source_gradients_for(gradients, missing), RuntimeError),
                   (lambda: g.fit_parameters(gradients, 0.1, 1.0, groups, 1.0), RuntimeError),
                   (lambda: q.source_gradients(gradients, channel), RuntimeError),
                   (lambda: q.source_gradients_for(gradients, channel), RuntimeError),
                   (lambda: q.fit_parameters(gradients, 0.1, 1.0, None, 1.0), RuntimeError),
                   (lambda: q.fit_parameters(gradients, 0.1, 1.0, parameters, 1.0), TypeError),
                   (lambda: q.source_gradients(channel, channel), TypeError)])

    assert_counts_stable(objects, failing)


def feed_every_writer(q):
    """Writers of every class, a reader and two timed writers on `q`, each used once."""
    writers = [q.make_writer(channel) for channel in ("/s/burglary", "/s/door", "/count")]
    writers[0].write([0.5], None)
    writers[1].write(True, None)
    writers[2].write([60.0], None)
    density, categorical = q.make_writer_for("temp(kitchen)"), q.make_categorical_writer("/weather")
    density.write("normal", [[0.0], [1.0]], None)
    categorical.write([0.2, 0.3, 0.5], None)
    q.read(0, "/reader", False)
    shared = [q.make_timed_writer("/reader", 1000.0), q.make_timed_writer("/s/burglary", 0.001)]
    return writers + [density, categorical], shared


def test_threads_and_descriptors_come_back_once_runtimes_and_their_writers_are_dropped():
    def cycle(stop_first):
        q = compiled(WRITERS_MODEL)
        writers, shared = feed_every_writer(q)
        if stop_first:
            q.stop_timed_writers()
        # Nothing can read its circuit any more: its receiving threads end, though its writers
        # still hold their channels, and a write to them raises.
        del q
        with pytest.raises(RuntimeError, match="reaches nothing"):
            writers[0].write([0.25], None)
        del writers, shared

    cycle(False)
    gc.collect()
    threads, descriptors = thread_ids(), fd_count()
    for k in range(100):
        cycle(k % 2 == 0)
    gc.collect()
    wait_until(lambda: thread_ids() <= threads, "receiving threads outlived their senders")
    assert fd_count() == descriptors


# Each read of /r after the first is refused, as its channel has a reader: the refusals start no
# thread and keep no stack. Measured with glibc's cache of ended threads' stacks off, so that
# each mapping left is a stack still held, in a process of its own.
REFUSED_READS = """
    import json, os, sys
    import quorl

    def measure():
        with open("/proc/self/status") as status:
            vm_kib = next(int(line.split()[1]) for line in status if line.startswith("VmSize:"))
        with open("/proc/self/maps") as maps:
            return {"threads": len(os.listdir("/proc/self/task")), "vm_kib": vm_kib, "mappings": len(maps.readlines())}

    q = quorl.Quorl.compile('a <- source("/a", Probability). t if a. t -> target("/t").', 1, False, "Fuzzy")
    q.read(0, "/r", False)
    before = measure()
    refused = 0
    for _ in range(int(sys.argv[1])):
        try:
            q.read(0, "/r", False)
        except RuntimeError:
            refused += 1
    print(json.dumps({"before": before, "after": measure(), "refused": refused}))
"""


@raises_thousands_of_times
def test_refused_reads_start_no_thread_and_keep_no_stack():
    finished = subprocess.run([sys.executable, "-c", textwrap.dedent(REFUSED_READS), "20000"],
                              capture_output=True, text=True, timeout=600, env={**os.environ, "MALLOC_ARENA_MAX": "2",
                                   "GLIBC_TUNABLES": "glibc.pthread.stack_cache_size=0"})
    assert (finished.returncode, finished.stderr) == (0, "")
    measures = json.loads(finished.stdout)
    before, after = measures["before"], measures["after"]
    assert measures["refused"] == 20000
    # A thread stack kept per read would be two mappings each: 40,000 mappings.
    assert after["threads"] <= before["threads"]
    assert after["mappings"] - before["mappings"] < 100
    assert after["vm_kib"] - before["vm_kib"] < 64 * 1024


def test_writer_and_stream_calls_keep_reference_counts():
    q = compiled(WRITERS_MODEL)
    channel, atom, weather, reader = (fresh_text(t) for t in ("/s/burglary", "burglary", "/weather", "/reader"))
    value, params, name, row = [0.5], [[0.0], [1.0]], fresh_text("normal"), [0.2, 0.3, 0.5]
    probability, boolean, number = (q.make_writer(c) for c in ("/s/burglary", "/s/door", "/count"))
    density, categorical = q.make_writer("/temp"), q.make_categorical_writer(weather)
    q.read(0, reader, False)
    shared = q.make_timed_writer(reader, 1000.0)
    classes = [quorl.Quorl, quorl.SharedVector, quorl.ProbabilityWriter, quorl.BooleanWriter, quorl.NumberWriter,
               quorl.DensityWriter, quorl.CategoricalWriter]
    objects = [q, channel, atom, weather, reader, value, params, params[0], name, row, probability, boolean, number,
               density, categorical, shared] + classes

    def calls(i):
        q.make_writer(channel)
        q.make_writer_for(atom)
        q.make_categorical_writer(weather)
        probability.write(value, None)
        boolean.write(True, float(i))
        number.write(value, None)
        density.write(name, params, None)
        categorical.write(row, None)
        categorical.n_categories()
        categorical.value_size()
        q.make_timed_writer(reader, 1000.0).set(value)
        timed = q.make_timed_writer(reader, 1000.0)
        timed.set(value)
        timed.get()
        q.stop_timed_writers()
        shared.get()

    assert_counts_stable(objects, calls)


@raises_thousands_of_times
def test_writer_and_stream_failures_keep_reference_counts():
    q = compiled(WRITERS_MODEL)
    density, boolean = q.make_writer("/temp"), q.make_writer("/s/door")
    categorical = q.make_categorical_writer("/weather")
    q.read(0, "/reader", False)
    shared = q.make_timed_writer("/reader", 1000.0)
    missing, channel, name, bad_name = (fresh_text(t) for t in ("/missing", "/c", "normal", "gamma"))
    read, weather = fresh_text("/reader"), fresh_text("/weather")
    value, params, improbable, negative = [0.5], [[0.0], [1.0]], [1.5], [[0.0], [-1.0]]
    caused = CausedTypeError(KeyError("root"))
    objects = [q, density, boolean, categorical, shared, missing, channel, name, bad_name, value, params, improbable,
               negative, caused, quorl.PanicException, read, weather]

    def failing(i):
        fail_each([(lambda: q.make_writer(missing), RuntimeError),
                   (lambda: q.make_writer_for(missing), RuntimeError),
                   (lambda: q.make_categorical_writer(missing), RuntimeError),
                   (lambda: q.make_writer(value), TypeError),
                   (lambda: q.read(-1, channel, False), OverflowError),
                   (lambda: q.read(0, channel, value), TypeError),
                   (lambda: q.read(1000, channel, False), IndexError),
                   (lambda: q.read(0, read, False), RuntimeError),
                   (lambda: q.make_writer(weather), RuntimeError),
                   (lambda: q.make_timed_writer(missing, 1000.0), RuntimeError),
                   (lambda: q.make_timed_writer(channel, 0.0), ValueError),
                   (lambda: q.make_timed_writer(channel, 1e-20), ValueError),
                   (lambda: q.make_timed_writer(channel, caused), TypeError),
                   (lambda: q.stop_timed_writers(value), TypeError),
                   (lambda: density.write(bad_name, params, None), ValueError),
                   (lambda: density.write(name, [], None), ValueError),
                   (lambda: density.write(name, [[caused]], None), TypeError),
                   (lambda: density.write(name, negative, None), ValueError),
                   (lambda: boolean.write(1, None), TypeError),
                   (lambda: boolean.write(True, float("nan")), ValueError),
                   (lambda: categorical.write(name, None), TypeError),
                   (lambda: categorical.write(value, caused), TypeError),
                   (lambda: categorical.write(value, None), ValueError),
                   (lambda: shared.set([caused]), TypeError),
                   (lambda: shared.set(improbable), ValueError),
                   (lambda: shared.set(b"x"), TypeError)])

    assert_counts_stable(objects, failing)
    q.stop_timed_writers()


STRACE = shutil.which("strace")
# clingo counts the processors online each time a compile creates its solver, through
# std::thread::hardware_concurrency, which glibc answers from this file.
SOLVER_PROCESSOR_COUNT = "/sys/devices/system/cpu/online"
# Three compiles warm the process up; the three between the two marker files are traced.
WARM_COMPILES = """
    import os, sys
    import quorl

    model = 'a <- source("/a", Probability). t <- P(0.5) if a. t -> target("/t").'
    for _ in range(3):
        quorl.Quorl.compile(model)
    os.close(os.open(sys.argv[1] + "-begin", os.O_CREAT | os.O_WRONLY))
    for _ in range(3):
        quorl.Quorl.compile(model)
    os.close(os.open(sys.argv[1] + "-end", os.O_CREAT | os.O_WRONLY))
"""


@pytest.mark.skipif(STRACE is None, reason="strace is not installed")
@pytest.mark.skipif(SANITIZER != "", reason="a sanitizer's runtime reads /proc on its own")
def test_warm_compiles_of_a_small_model_open_no_file_under_proc_or_sys(tmp_path):
    # Each compile once read its memory headroom: 14 files of /proc and /sys (the control group
    # at each level), where its few stable models could never come near it.
    trace, marks = tmp_path / "trace", str(tmp_path / "mark")
    finished = subprocess.run([STRACE, "-f", "-qq", "-e", "trace=open,openat,openat2", "-e", "signal=none", "-o",
                               str(trace), sys.executable, "-c", textwrap.dedent(WARM_COMPILES), marks],
                              capture_output=True, text=True, timeout=120)
    if finished.returncode != 0 and "ptrace" in finished.stderr:
        pytest.skip(f"strace cannot trace here: {finished.stderr.strip()}")
    assert (finished.returncode, finished.stderr) == (0, "")
    opened = re.findall(r'open(?:at2?)?\((?:AT_FDCWD, )?"([^"]*)"', trace.read_text())
    during = opened[opened.index(marks + "-begin") + 1:opened.index(marks + "-end")]
    assert [path for path in during if path.startswith(("/proc/", "/sys/")) and path != SOLVER_PROCESSOR_COUNT] == []
