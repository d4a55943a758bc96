"""Children made by fork(): a runtime that the parent compiled, and every object taken from it,
refuse each call in the child and are dropped there without waiting for the parent's threads or
locks, while the child compiles and runs models of its own, also as a multiprocessing worker.
Each case runs in a process of its own, as a hang or a crash is what is at stake."""
import inspect
import json
import textwrap

import pytest

from runtime_support import SANITIZER, forks_beside_allocating_threads, others_asleep, starts_threads_after_fork
from test_robustness import noisy_or, run_python
from test_writers import MODEL

INHERITED = "this runtime was created in the parent process; compile the model again in the child"
ALARM = ('burglary <- source("/s/burglary", Probability). earthquake <- source("/s/quake", Probability). '
         'alarm <- P(0.9) if burglary. alarm <- P(0.2) if earthquake. alarm -> target("/alarm").')

# The source of others_asleep (whether every other thread of the process is asleep in the
# kernel), for the scripts below. A fork waits for it where other threads may be allocating:
# glibc's fork takes its own allocator's locks, but a sanitizer's allocator is not fork-safe, and
# a child could inherit one of its locks held.
OTHERS_ASLEEP = inspect.getsource(others_asleep)

# reap, for the scripts below, waits at most a minute for a child to end and gives its exit code,
# or kills and reaps a child that hangs and gives "hung".
REAP = """
def reap(child):
    deadline = time.monotonic() + 60
    while True:
        done, status = os.waitpid(child, os.WNOHANG)
        if done:
            return os.waitstatus_to_exitcode(status)
        if time.monotonic() > deadline:
            os.kill(child, signal.SIGKILL)
            os.waitpid(child, 0)
            return "hung"
        time.sleep(0.001)
"""

# The beginning of a child's refusal to compile, when it was forked while a compile of another
# thread stayed inside the solver.
SOLVER_REFUSED = "The solver cannot run in this process: it was forked while another thread of its parent"

INHERITED_CALLS = ["Quorl.get_names", "Quorl.make_writer", "Quorl.stop_timed_writers", "ReactiveCircuit.update",
                   "ProbabilityWriter.write", "BooleanWriter.write", "DensityWriter.write", "NumberWriter.write",
                   "CategoricalWriter.n_categories", "SharedVector.get"]


@starts_threads_after_fork
def test_a_child_refuses_its_parents_runtime_and_drops_it_without_hanging():
    finished = run_python(f"""
        import gc, json, os, signal, threading, time
        import quorl
        MODEL = {MODEL!r}
        {textwrap.indent(OTHERS_ASLEEP, " " * 8).strip()}
        q = quorl.Quorl.compile(MODEL, 1, False, "Fuzzy")
        rc = q.get_reactive_circuit()
        writers = [q.make_writer(channel) for channel in ("/s/burglary", "/s/door", "/temp", "/count")]
        categorical = q.make_categorical_writer("/weather")
        shared = q.make_timed_writer("/s/burglary", 1000.0)
        hand = quorl.ReactiveCircuit(1)
        hand.add_leaf([0.25], 0.0, "a")
        hand.add_sum_product([[0]], "/a")
        calls = {{
            "Quorl.get_names": q.get_names,
            "Quorl.make_writer": lambda: q.make_writer("/s/burglary"),
            "Quorl.stop_timed_writers": q.stop_timed_writers,
            "ReactiveCircuit.update": rc.update,
            "ProbabilityWriter.write": lambda: writers[0].write([0.5], None),
            "BooleanWriter.write": lambda: writers[1].write(True, None),
            "DensityWriter.write": lambda: writers[2].write("normal", [[0.0], [1.0]], None),
            "NumberWriter.write": lambda: writers[3].write([60.0], None),
            "CategoricalWriter.n_categories": categorical.n_categories,
            "SharedVector.get": shared.get,
        }}

        deadline = time.monotonic() + 10
        while not others_asleep() and time.monotonic() < deadline:
            pass
        child = os.fork()
        if child == 0:
            # The child's own threads take the stacks that the parent's threads left, so the
            # inherited thread handles name them.
            own = quorl.Quorl.compile(MODEL, 1, False, "Fuzzy")
            refusals = {{}}
            for name, call in calls.items():
                try:
                    call()
                    refusals[name] = None
                except RuntimeError as error:
                    refusals[name] = str(error)
            own.make_writer("/s/burglary").write([0.75], None)
            burglary = own.get_names().index("burglary")
            deadline = time.monotonic() + 60
            while own.get_values()[burglary] != [0.75] and time.monotonic() < deadline:
                time.sleep(0.001)
            own.make_timed_writer("/s/door", 1000.0)
            own.stop_timed_writers()
            print(json.dumps([refusals, own.get_values()[burglary], hand.update()]), flush=True)
            del calls, q, rc, writers, categorical, shared
            gc.collect()
        else:
            deadline = time.monotonic() + 60
            while os.waitpid(child, os.WNOHANG) == (0, 0):
                if time.monotonic() > deadline:
                    os.kill(child, signal.SIGKILL)
                    print("the child hung")
                    break
                time.sleep(0.01)
            q.stop_timed_writers()  # the parent's runtime goes on as before
            print(json.dumps(q.get_names()[:2]))
    """, timeout=120)
    assert (finished.returncode, finished.stderr, "the child hung" in finished.stdout) == (0, "", False)
    child, parent = finished.stdout.splitlines()
    refusals, own_value, hand_value = json.loads(child)
    assert refusals == {name: INHERITED for name in INHERITED_CALLS}
    assert own_value == [0.75]
    assert hand_value == {"/a": [0.25]}  # a circuit built by hand has no threads: it stays usable
    assert json.loads(parent) == ["burglary", "-burglary"]


@starts_threads_after_fork
@forks_beside_allocating_threads  # the parent's timed writer allocates as the workers are forked
def test_workers_of_a_fork_pool_compile_and_run_their_own_models():
    finished = run_python(f"""
        import json, multiprocessing, time
        import quorl
        ALARM = {ALARM!r}

        def alarm_in_worker(p):
            q = quorl.Quorl.compile(ALARM)
            q.make_writer("/s/burglary").write([p], None)
            q.make_writer("/s/quake").write([0.5], None)
            # A timed writer runs in the worker too, into a leaf of its own that no target reads.
            q.read(q.get_reactive_circuit().add_leaf([0.5], 0.0, "other"), "/s/other", False)
            q.make_timed_writer("/s/other", 1000.0)
            expected = 1 - (1 - 0.9 * p) * (1 - 0.2 * 0.5)
            deadline = time.monotonic() + 60
            value = None
            while time.monotonic() < deadline:
                value = q.get_reactive_circuit().full_update()["/alarm"][0]
                if abs(value - expected) < 1e-9:
                    break
                time.sleep(0.001)
            q.stop_timed_writers()
            return value

        if __name__ == "__main__":
            # The parent's receiving and timed-writer threads run while the workers are forked.
            parent = quorl.Quorl.compile(ALARM)
            parent.make_timed_writer("/s/burglary", 1000.0)
            with multiprocessing.get_context("fork").Pool(4) as pool:
                values = pool.map_async(alarm_in_worker, [0.0, 0.1, 0.3, 0.5, 0.7, 0.9, 1.0, 0.2]).get(timeout=120)
            parent.stop_timed_writers()
            print(json.dumps(values))
    """, timeout=240)
    assert (finished.returncode, finished.stderr) == (0, "")
    expected = [1 - (1 - 0.9 * p) * (1 - 0.2 * 0.5) for p in [0.0, 0.1, 0.3, 0.5, 0.7, 0.9, 1.0, 0.2]]
    assert json.loads(finished.stdout) == pytest.approx(expected, abs=1e-9)


# A child's own circuit: 6,000 rows (more than one chunk of rows) of the product of a leaf `x`
# and a leaf of probability 1e-4, so that its value is 6,000 * x * 1e-4 = 0.6 x.
CHILD_ROWS = 6000
# The parent's wide node: 20,000 rows of 8 lanes, updated on the pool in chunks.
PARENT_ROWS = 20000


@pytest.mark.parametrize("busy", ["another thread", "the forking thread"])
def test_children_forked_while_the_pool_works_update_their_own_wide_circuits(busy):
    # Each child is forked while the parent's pool works on a wide node: on another thread of the
    # parent, or, just before each fork, on the thread that forks. The child builds and updates
    # a circuit of its own whose rows also go to the pool; it must finish, with the right value.
    forks = 300
    finished = run_python(f"""
        import json, os, signal, sys, threading, time
        import quorl
        {textwrap.indent(REAP, " " * 8).strip()}

        def wide(rows, x, lanes):
            rc = quorl.ReactiveCircuit(lanes)
            a = rc.add_leaf([x] * lanes, 0.0, "x")
            b = rc.add_leaf([1e-4] * lanes, 0.0, "y")
            rc.add_sum_product([[a, b]] * rows, "/wide")
            return rc

        parent = wide({PARENT_ROWS}, 0.25, 8)
        expected = {PARENT_ROWS} * 0.25 * 1e-4
        stop = threading.Event()
        wrong = []
        updates = [0]

        def churn():
            while not stop.is_set():
                value = parent.full_update()["/wide"]
                if any(abs(lane - expected) > 1e-9 for lane in value):
                    wrong.append(value)
                updates[0] += 1

        if {busy!r} == "another thread":
            churner = threading.Thread(target=churn)
            churner.start()
            while updates[0] < 5:
                time.sleep(0.001)

        outcomes = {{}}
        for i in range({forks}):
            if {busy!r} == "the forking thread":
                parent.full_update()
            x = (i + 1) / {forks}
            child = os.fork()
            if child == 0:
                value = wide({CHILD_ROWS}, x, 1).full_update()["/wide"][0]
                sys.exit(0 if abs(value - {CHILD_ROWS} * x * 1e-4) < 1e-9 else 3)  # ends as usual
            outcomes[i] = reap(child)
            if outcomes[i] == "hung":
                break
        stop.set()
        if {busy!r} == "another thread":
            churner.join()
        # The parent's pool works on after the forks.
        after = parent.full_update()["/wide"]
        print(json.dumps({{"outcomes": sorted(set(outcomes.values()), key=str), "forks": len(outcomes),
                          "wrong": wrong[:3], "after": after}}))
    """, timeout=900)
    assert (finished.returncode, finished.stderr) == (0, "")
    result = json.loads(finished.stdout)
    assert (result["outcomes"], result["forks"], result["wrong"]) == ([0], forks, [])
    assert result["after"] == pytest.approx([PARENT_ROWS * 0.25 * 1e-4] * 8, abs=1e-9)


@starts_threads_after_fork
@forks_beside_allocating_threads
def test_children_forked_while_a_listener_takes_wide_values_finish_their_own_work():
    # A writer thread sends bursts of 2,048-lane values, so that the parent's listener is often
    # allocating and freeing lanes when the main thread forks. Each child compiles a model of its
    # own, writes to it and reads the value back. A child that inherited a lock of the allocator
    # that holds the lanes would hang in its first allocation of lanes.
    forks = 100
    finished = run_python(f"""
        import json, os, resource, signal, threading, time
        resource.setrlimit(resource.RLIMIT_AS, (4 << 30, 4 << 30))  # never under a sanitizer
        import quorl
        {textwrap.indent(REAP, " " * 8).strip()}
        MODEL = 'a <- source("/a", Probability). t <- P(0.5) if a. t -> target("/t").'
        parent = quorl.Quorl.compile(MODEL, 2048)
        writer = parent.make_writer("/a")
        values = [[(k + 1) / 20] * 2048 for k in range(16)]
        stop = threading.Event()

        def bursts():
            i = 0
            while not stop.is_set():
                for _ in range(500):
                    i += 1
                    writer.write(values[i % 16], None)
                time.sleep(0.01)

        thread = threading.Thread(target=bursts)
        thread.start()
        outcomes = {{}}
        for k in range({forks}):
            child = os.fork()
            if child == 0:
                own = quorl.Quorl.compile(MODEL, 2048)
                own.make_writer("/a").write([0.75] * 2048, None)
                a = own.get_names().index("a")
                deadline = time.monotonic() + 60
                while own.get_values()[a] != [0.75] * 2048 and time.monotonic() < deadline:
                    time.sleep(0.001)
                os._exit(0 if own.get_values()[a] == [0.75] * 2048 else 3)
            outcomes[k] = reap(child)
            if outcomes[k] == "hung":
                break
        stop.set()
        thread.join()
        print(json.dumps({{"outcomes": sorted(set(outcomes.values()), key=str), "forks": len(outcomes)}}))
    """, timeout=900)
    assert (finished.returncode, finished.stderr) == (0, "")
    assert json.loads(finished.stdout) == {"outcomes": [0], "forks": forks}


# A child's own compile: the noisy-OR of two sensors, fed p and 0.5, and its value by hand.
CHILD_COMPILE = """
def own_compile(p):
    q = quorl.Quorl.compile(NOISY_OR_2)
    q.make_writer("/s0").write([p], None)
    q.make_writer("/s1").write([0.5], None)
    rc = q.get_reactive_circuit()
    expected = 1 - (1 - 0.5 * p) * (1 - 0.5 * 0.5)
    deadline = time.monotonic() + 30
    while abs(rc.full_update()["/t"][0] - expected) > 1e-9:
        if time.monotonic() > deadline:
            return "wrong value"
        time.sleep(0.001)
    return "compiled"
"""


@starts_threads_after_fork
def test_children_forked_beside_a_compiling_thread_finish_their_own_compiles():
    # Another thread compiles, in a loop, a model of 781 stable models; the main thread forks
    # beside it. Each child compiles a model of its own: it gets the right value, or refuses with
    # RuntimeError when the parent's compile stayed inside the solver through the fork's wait. A
    # sanitizer's allocator is not fork-safe: there a fork comes between two compiles, once the
    # receiving threads of the dropped runtimes have ended and the other threads sleep (the fork
    # tests of the solver itself are the C++ ones).
    forks = 100
    finished = run_python(f"""
        import json, os, signal, sys, threading, time
        import quorl
        NOISY_OR_2 = {noisy_or(2)!r}
        {textwrap.indent(OTHERS_ASLEEP, " " * 8).strip()}
        {textwrap.indent(CHILD_COMPILE, " " * 8).strip()}
        {textwrap.indent(REAP, " " * 8).strip()}
        stop = threading.Event()
        may_compile = threading.Event()
        may_compile.set()
        between_compiles = threading.Lock()
        compiles = [0]

        def compile_in_a_loop():
            while not stop.is_set():
                may_compile.wait()
                with between_compiles:
                    quorl.Quorl.compile({noisy_or(5)!r})  # and dropped
                    compiles[0] += 1

        compiler = threading.Thread(target=compile_in_a_loop)
        compiler.start()
        while compiles[0] < 3:
            time.sleep(0.001)
        outcomes = []
        for i in range({forks}):
            if {SANITIZER != ""}:
                may_compile.clear()
                between_compiles.acquire()
                deadline = time.monotonic() + 10
                while not others_asleep() and time.monotonic() < deadline:
                    pass
            child = os.fork()
            if child == 0:
                try:
                    outcome = own_compile((i + 1) / ({forks} + 1))
                except RuntimeError as error:
                    outcome = "refused" if str(error).startswith({SOLVER_REFUSED!r}) else str(error)
                sys.exit({{"compiled": 0, "refused": 3}}.get(outcome, 4))  # ends as usual
            if {SANITIZER != ""}:
                between_compiles.release()
                may_compile.set()
            outcomes.append(reap(child))
        forked_at = compiles[0]
        deadline = time.monotonic() + 60
        while compiles[0] == forked_at and time.monotonic() < deadline:  # the parent compiles on
            time.sleep(0.001)
        stop.set()
        compiler.join()
        print(json.dumps([outcomes, compiles[0] > forked_at]))
    """, timeout=900)
    assert (finished.returncode, finished.stderr) == (0, "")
    outcomes, compiled_on = json.loads(finished.stdout)
    assert len(outcomes) == forks
    assert set(outcomes) <= {0, 3}, outcomes
    assert compiled_on


@starts_threads_after_fork
def test_a_child_forked_while_a_compile_stays_inside_the_solver_refuses_to_compile():
    # The compile's verbose trace goes into a pipe that nobody reads until the fork is over: the
    # compile waits, inside the solver, to write a stable model, longer than the fork waits for it.
    finished = run_python(f"""
        import array, fcntl, json, os, signal, sys, termios, threading, time
        import quorl
        NOISY_OR_2 = {noisy_or(2)!r}
        {textwrap.indent(OTHERS_ASLEEP, " " * 8).strip()}
        {textwrap.indent(CHILD_COMPILE, " " * 8).strip()}
        read_end, write_end = os.pipe()
        output = os.dup(1)
        os.dup2(write_end, 1)
        compiled = []
        compiler = threading.Thread(target=lambda: compiled.append(quorl.Quorl.compile({noisy_or(6)!r}, 1, True)))
        compiler.start()

        def buffered():
            size = array.array("i", [0])
            fcntl.ioctl(read_end, termios.FIONREAD, size)
            return size[0]

        deadline = time.monotonic() + 60
        while not (buffered() > 60000 and others_asleep()) and time.monotonic() < deadline:
            time.sleep(0.001)
        start = time.monotonic()
        child = os.fork()
        if child == 0:
            os.dup2(output, 1)
            try:
                outcome = own_compile(0.5)
            except RuntimeError as error:
                outcome = str(error)
            print(json.dumps(outcome), flush=True)
            sys.exit(0)
        waited = time.monotonic() - start

        def drain():
            while os.read(read_end, 1 << 16):
                pass

        drainer = threading.Thread(target=drain)
        drainer.start()
        compiler.join()
        os.dup2(output, 1)
        os.close(write_end)
        drainer.join()
        deadline = time.monotonic() + 60
        while os.waitpid(child, os.WNOHANG) == (0, 0):
            if time.monotonic() > deadline:
                os.kill(child, signal.SIGKILL)
                print(json.dumps("the child hung"))
                break
            time.sleep(0.001)
        print(json.dumps([waited, len(compiled)]))
    """, timeout=300)
    assert (finished.returncode, finished.stderr) == (0, "")
    child, parent = finished.stdout.splitlines()
    assert json.loads(child).startswith(SOLVER_REFUSED)
    waited, compiled = json.loads(parent)
    assert 1.0 <= waited < 30
    assert compiled == 1  # the parent's compile ends once its trace is read
