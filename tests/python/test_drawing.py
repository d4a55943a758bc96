"""SVG output of ReactiveCircuit: fake `dot` and `gvpack` programs put on PATH record their
arguments and what they read and print chosen output, so that every outcome is checked exactly;
one test renders with the real Graphviz."""
import errno
import json
import os
import re
import sys
import textwrap
import threading
import time

import numpy
import pytest

import quorl
from runtime_support import needs_descriptors_to_run_out, needs_failing_allocations
from test_robustness import LIMITED, noisy_or, run_python
from test_structure import dot_text

RC = quorl.ReactiveCircuit
TIMEOUT = 60.0

# Each fake appends {name, args, input} to calls.jsonl (input: the file named by its last
# argument), prints <name>.out and <name>.err from the log directory, and exits with
# <name>.status, or kills itself with <name>.signal. With <name>.wait it first writes
# <name>.started and waits for the file "go", failing when it does not come; with <name>.delay
# it writes <name>.started and takes that many seconds before it goes on.
FAKE = f"""#!{sys.executable}
import json, os, sys, time
from pathlib import Path
log = Path(os.environ["QUORL_FAKE_LOG"])
name = Path(sys.argv[0]).name
def part(suffix, default=None):
    path = log / f"{{name}}.{{suffix}}"
    return path.read_bytes() if path.exists() else default
if part("delay") is not None:
    (log / f"{{name}}.started").touch()
    time.sleep(float(part("delay")))
if part("wait") is not None:
    (log / f"{{name}}.started").touch()
    deadline = time.monotonic() + {TIMEOUT}
    while not (log / "go").exists():
        if time.monotonic() > deadline:
            sys.stderr.write("no go")
            sys.exit(9)
        time.sleep(0.01)
args = sys.argv[1:]
read = Path(args[-1]).read_bytes().decode("utf-8", "replace") if args else None
with open(log / "calls.jsonl", "a") as calls:
    calls.write(json.dumps({{"name": name, "args": args, "input": read}}) + "\\n")
sys.stdout.buffer.write(part("out", b""))
sys.stdout.flush()
sys.stderr.buffer.write(part("err", b""))
sys.stderr.flush()
if part("signal") is not None:
    os.kill(os.getpid(), int(part("signal")))
sys.exit(int(part("status", b"0")))
"""


class Graphviz:
    """Fake Graphviz programs first on PATH (or alone on it), run in the directory `work`."""

    def __init__(self, root, monkeypatch, programs, alone):
        self.log = root / "log"
        self.work = root / "work"
        bin_dir = root / "bin"
        for directory in (self.log, self.work, bin_dir):
            directory.mkdir()
        for name in programs:
            (bin_dir / name).write_text(FAKE)
            (bin_dir / name).chmod(0o755)
        monkeypatch.setenv("PATH", str(bin_dir) if alone else f"{bin_dir}{os.pathsep}{os.environ['PATH']}")
        monkeypatch.setenv("QUORL_FAKE_LOG", str(self.log))
        monkeypatch.chdir(self.work)
        self.set("dot", out=b"<svg>from dot</svg>\n")
        self.set("gvpack", out=b"digraph packed {}\n")

    def set(self, name, **parts):
        for suffix, value in parts.items():
            (self.log / f"{name}.{suffix}").write_bytes(value if isinstance(value, bytes) else str(value).encode())

    def calls(self):
        path = self.log / "calls.jsonl"
        if not path.exists():
            return []
        return [json.loads(line) for line in path.read_text().splitlines()]

    def files(self):
        return {p.name: p.read_text(encoding="utf-8") for p in self.work.iterdir()}


@pytest.fixture
def graphviz(tmp_path, monkeypatch):
    return Graphviz(tmp_path, monkeypatch, ["dot", "gvpack"], alone=False)


def small_circuit():
    """Leaves 0.5 and 0.25 in one row, leaf 1 lowered into node 1 and evaluated."""
    rc = RC(1)
    rc.add_leaf([0.5], 0.0, "a")
    rc.add_leaf([0.25], 0.0, "b")
    rc.add_sum_product([[0, 1]], "/t")
    rc.drop_leaf(1)
    rc.update()
    return rc


def expected_dot(rc, tmp_path):
    scratch = tmp_path / "expected"
    scratch.mkdir(exist_ok=True)
    return dot_text(rc, scratch)


# The DOT text of each node of small_circuit, after the circuit's own.
NODE_GRAPHS = ('digraph AlgebraicCircuit {\n  node [shape=record];\n  matrix [label="{L0·M0}" shape=record];\n}\n'
               'digraph AlgebraicCircuit {\n  node [shape=record];\n  matrix [label="{L1}" shape=record];\n}\n')


@pytest.mark.parametrize("keep_dot", [True, False, numpy.bool_(True), numpy.bool_(False)],
                         ids=["True", "False", "numpy-True", "numpy-False"])
@pytest.mark.parametrize("path, given", [("c.svg", "c.svg"), ("-c.svg", "./-c.svg")])
def test_to_svg_renders_the_dot_text_with_dot(graphviz, tmp_path, keep_dot, path, given):
    rc = small_circuit()
    dot = expected_dot(rc, tmp_path)
    (graphviz.work / path).write_text("old content")
    rc.to_svg(path, keep_dot)
    suffix = ".dot" if keep_dot else ""
    assert graphviz.calls() == [{"name": "dot", "args": ["-Tsvg", given + suffix], "input": dot}]
    assert graphviz.files() == ({path: "<svg>from dot</svg>\n", path + ".dot": dot} if keep_dot
                                else {path: "<svg>from dot</svg>\n"})


@pytest.mark.parametrize("path, given", [("c.svg", "c.svg"), ("-c.svg", "./-c.svg")])
def test_to_combined_svg_packs_every_graph_then_renders(graphviz, tmp_path, path, given):
    rc = small_circuit()
    graphs = expected_dot(rc, tmp_path) + NODE_GRAPHS
    rc.to_combined_svg(path)
    assert graphviz.calls() == [{"name": "gvpack", "args": ["-u", given], "input": graphs},
                                {"name": "dot", "args": ["-Tsvg", given], "input": "digraph packed {}\n"}]
    assert graphviz.files() == {path: "<svg>from dot</svg>\n"}


@pytest.mark.parametrize("draw", [lambda rc, p: rc.to_svg(p, True), lambda rc, p: rc.to_svg(p, False),
                                  lambda rc, p: rc.to_combined_svg(p), lambda rc, p: rc.to_dot(p)],
                         ids=["to_svg-keep", "to_svg", "to_combined_svg", "to_dot"])
def test_a_nul_byte_in_the_path_is_refused(graphviz, draw):
    rc = small_circuit()
    with pytest.raises(IOError) as caught:
        draw(rc, "c\0.svg")
    assert type(caught.value) is OSError and caught.value.errno is None
    assert caught.value.args == ("file name contained an unexpected NUL byte",)
    assert graphviz.calls() == [] and graphviz.files() == {}


# (the call, how the fakes are set, the exception's text, what c.svg holds afterwards: the
# circuit's DOT text, that and each node's, what it held before, or gvpack's output)
FAILURES = [
    (lambda rc: rc.to_svg("c.svg", False), {"dot": {"status": 3, "err": b"syntax error\n"}},
     "dot failed with exit status 3: syntax error", "dot"),
    (lambda rc: rc.to_svg("c.svg", True), {"dot": {"status": 1}},
     "dot failed with exit status 1", "old"),
    (lambda rc: rc.to_svg("c.svg", False), {"dot": {"out": b"", "err": b"warning: odd\n\n"}},
     "dot printed nothing: warning: odd", "dot"),
    (lambda rc: rc.to_svg("c.svg", True), {"dot": {"out": b""}}, "dot printed nothing", "old"),
    (lambda rc: rc.to_svg("c.svg", False), {"dot": {"status": 1, "err": b"bad \xff\xfe byte"}},
     "dot failed with exit status 1: bad \ufffd\ufffd byte", "dot"),
    (lambda rc: rc.to_svg("c.svg", False), {"dot": {"signal": 9, "err": b"killed"}},
     "dot failed with signal 9: killed", "dot"),
    (lambda rc: rc.to_combined_svg("c.svg"), {"gvpack": {"status": 2, "err": b"gvpack: no graphs"}},
     "gvpack failed with exit status 2: gvpack: no graphs", "graphs"),
    (lambda rc: rc.to_combined_svg("c.svg"), {"dot": {"status": 1, "err": b"Error: layout"}},
     "dot failed with exit status 1: Error: layout", "packed"),
]


@pytest.mark.parametrize("draw, settings, message, left", FAILURES)
def test_a_failing_program_raises_and_leaves_the_previous_stage(graphviz, tmp_path, draw, settings, message,
                                                                 left):
    rc = small_circuit()
    dot = expected_dot(rc, tmp_path)
    for name, parts in settings.items():
        graphviz.set(name, **parts)
    (graphviz.work / "c.svg").write_text("old content")
    with pytest.raises(IOError) as caught:
        draw(rc)
    assert type(caught.value) is OSError and caught.value.errno is None
    assert caught.value.args == (message,)
    assert graphviz.files()["c.svg"] == {"dot": dot, "graphs": dot + NODE_GRAPHS, "old": "old content",
                                         "packed": "digraph packed {}\n"}[left]
    # The circuit and its lock are fine, and a drawing that works afterwards replaces the file.
    rc.update_leaf(0, [0.8], 1.0)
    assert rc.update() == {"/t": pytest.approx([0.2])}
    graphviz.set("dot", out=b"<svg/>", status=0, err=b"")
    (graphviz.log / "dot.signal").unlink(missing_ok=True)
    graphviz.set("gvpack", status=0)
    draw(rc)
    assert graphviz.files()["c.svg"] == "<svg/>"


@pytest.mark.parametrize("programs, draw, left", [
    ([], lambda rc: rc.to_svg("c.svg", True), {"c.svg.dot"}),
    ([], lambda rc: rc.to_svg("c.svg", False), {"c.svg"}),
    (["dot"], lambda rc: rc.to_combined_svg("c.svg"), {"c.svg"}),  # gvpack missing
    (["gvpack"], lambda rc: rc.to_combined_svg("c.svg"), {"c.svg"}),  # dot missing
], ids=["to_svg-keep", "to_svg", "no-gvpack", "no-dot"])
def test_a_program_that_cannot_be_started_is_a_panic_and_the_circuit_stays_usable(tmp_path, monkeypatch,
                                                                                    programs, draw, left):
    graphviz = Graphviz(tmp_path, monkeypatch, programs, alone=True)
    rc = small_circuit()
    with pytest.raises(BaseException) as caught:
        draw(rc)
    assert type(caught.value).__name__ == "PanicException"
    assert caught.value.args == ("Failed to run graphviz!: " + os.strerror(errno.ENOENT),)
    assert set(graphviz.files()) == left  # what was written before stays
    rc.update_leaf(0, [0.8], 1.0)
    assert rc.update() == {"/t": pytest.approx([0.2])}
    rc.to_dot("after.dot")


# A drawing's outcome in the scripts below: "written" for an SVG written whole, else the class of
# what it raised (MemoryError, OSError for its subclasses too, or the class of anything else).
DRAWING_OUTCOME = """
def drawing_outcome(draw, path):
    try:
        draw(path)
        with open(path) as svg:
            return "written" if svg.read().rstrip().endswith("</svg>") else "cut short"
    except MemoryError:
        return "MemoryError"
    except OSError as error:
        return ["OSError", error.errno, str(error)]
    except BaseException as error:
        return ["uncaught " + type(error).__name__, str(error)]
"""


@needs_failing_allocations
def test_drawings_short_of_memory_are_written_or_raise_and_the_circuit_draws_after():
    # Without room for the stack that glibc maps to start dot, a drawing once raised
    # PanicException ("Failed to run graphviz!: Cannot allocate memory").
    finished = run_python(f"""
        import os, tempfile, time
        {textwrap.indent(LIMITED + DRAWING_OUTCOME, " " * 8).strip()}
        q = quorl.Quorl.compile({noisy_or(8)!r})
        writers = [q.make_writer("/s%d" % i) for i in range(8)]
        rc = q.get_reactive_circuit()
        out = tempfile.mkdtemp()

        def write_and_update(path):
            for k in range(20):
                for i, writer in enumerate(writers):
                    writer.write([0.05 + 0.1 * ((k + i) % 10)], None)
                rc.update()
            rc.to_svg(path, False)

        outcomes = [limited(mb, lambda: drawing_outcome(write_and_update, os.path.join(out, "c%d.svg" % mb)))
                    for mb in [0] + list(range(40, 101, 2))]
        last = [0.05 + 0.1 * ((19 + i) % 10) for i in range(8)]
        for writer, value in zip(writers, last):
            writer.write([value], None)
        expected = 1.0
        for value in last:
            expected *= 1 - 0.5 * value
        deadline = time.monotonic() + 60
        while abs(rc.full_update()["/t"][0] - (1 - expected)) > 1e-9 and time.monotonic() < deadline:
            time.sleep(0.001)
        after = [drawing_outcome(lambda path: rc.to_svg(path, True), os.path.join(out, "after.svg")),
                 drawing_outcome(rc.to_combined_svg, os.path.join(out, "combined.svg"))]
        print(json.dumps({{"outcomes": outcomes, "target": rc.full_update()["/t"][0] - (1 - expected),
                          "after": after}}))
    """, timeout=300)
    assert (finished.returncode, finished.stderr) == (0, "")
    result = json.loads(finished.stdout)
    assert len(result["outcomes"]) == 32
    for outcome in result["outcomes"]:
        assert outcome in ("written", "MemoryError") or outcome[0] == "OSError", outcome
    assert result["outcomes"][-1] == "written"  # 100 MB is plenty
    assert result["target"] == pytest.approx(0.0, abs=1e-9)
    assert result["after"] == ["written", "written"]


@needs_descriptors_to_run_out
def test_a_drawing_short_of_descriptors_raises_os_error_with_the_errno_and_the_circuit_draws_after():
    finished = run_python(f"""
        import json, os, resource, tempfile
        import quorl
        {textwrap.indent(DRAWING_OUTCOME, " " * 8).strip()}
        rc = quorl.ReactiveCircuit(1)
        rc.add_leaf([0.5], 0.0, "a")
        rc.add_sum_product([[0]], "/t")
        out = tempfile.mkdtemp()
        draws = [lambda path: rc.to_svg(path, False), rc.to_combined_svg]
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        # One descriptor is left, for the file that Graphviz reads, and none for its pipes.
        highest = max(int(fd) for fd in os.listdir("/proc/self/fd"))
        while (fd := os.open(os.devnull, os.O_RDONLY)) <= highest:
            pass
        os.close(fd)
        resource.setrlimit(resource.RLIMIT_NOFILE, (highest + 2, hard))
        short = [drawing_outcome(draw, os.path.join(out, "c.svg")) for draw in draws]
        resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))
        after = [drawing_outcome(draw, os.path.join(out, "c.svg")) for draw in draws]
        print(json.dumps({{"short": short, "after": after, "target": rc.full_update()["/t"]}}))
    """)
    assert (finished.returncode, finished.stderr) == (0, "")
    result = json.loads(finished.stdout)
    refusal = ["OSError", errno.EMFILE, f"[Errno {errno.EMFILE}] could not start "]
    assert result["short"] == [refusal[:2] + [refusal[2] + "dot: " + os.strerror(errno.EMFILE)],
                               refusal[:2] + [refusal[2] + "gvpack: " + os.strerror(errno.EMFILE)]]
    assert result["after"] == ["written", "written"]
    assert result["target"] == pytest.approx([0.5])


@pytest.mark.parametrize("waiter", [
    # A thread reaps every child it can, as a pre-fork server's does.
    """
    def reap():
        while True:
            try:
                os.waitpid(-1, os.WNOHANG)
            except ChildProcessError:
                pass
    threading.Thread(target=reap, daemon=True).start()
    """,
    # The kernel reaps every child at once.
    "signal.signal(signal.SIGCHLD, signal.SIG_IGN)",
], ids=["reaping-thread", "sigchld-ignored"])
def test_drawings_whose_graphviz_another_waiter_reaps_are_written_whole(waiter):
    # Either way the drawing finds the exit status of dot gone (ECHILD), once all it wrote was
    # read; every such drawing once raised PanicException ("Failed to run graphviz!: No child
    # processes").
    finished = run_python(f"""
        import json, os, signal, tempfile, threading
        import quorl
        rc = quorl.ReactiveCircuit(1)
        rc.add_leaf([0.5], 0.0, "a")
        rc.add_leaf([0.25], 0.0, "b")
        rc.add_sum_product([[0, 1], [0]], "/t")
        rc.drop_leaf(1)
        rc.update()
        out = tempfile.mkdtemp()
        draws = [lambda path: rc.to_svg(path, False), rc.to_combined_svg]

        def drawn(draw, path):
            try:
                draw(path)
                with open(path, "rb") as svg:
                    return svg.read()
            except BaseException as error:
                return type(error).__name__ + ": " + str(error)

        # Graphviz draws the same text the same way: the drawings made before stand for whole ones.
        whole = [drawn(draw, os.path.join(out, "whole.svg")) for draw in draws]
        {textwrap.indent(textwrap.dedent(waiter), " " * 8).strip()}
        outcomes = [drawn(draws[i % 2], os.path.join(out, "c%d.svg" % i)) for i in range(60)]
        print(json.dumps({{"whole": [svg.rstrip().endswith(b"</svg>") for svg in whole],
                          "outcomes": [outcome == whole[i % 2] or str(outcome) for i, outcome in enumerate(outcomes)]}}))
    """, timeout=300)
    assert (finished.returncode, finished.stderr) == (0, "")
    result = json.loads(finished.stdout)
    assert result["whole"] == [True, True]
    assert result["outcomes"] == [True] * 60


def test_drawing_with_the_real_graphviz(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    rc = small_circuit()
    rc.to_svg("c.svg", True)
    rc.to_combined_svg("combined.svg")
    svg = (tmp_path / "c.svg").read_text(encoding="utf-8")
    assert svg.startswith("<?xml") and "<svg" in svg and svg.rstrip().endswith("</svg>")
    assert "P(/t) = ΣΠ" in svg and ">L0 M0<" in svg and ">M0=&#45;1.39<" in svg
    assert (tmp_path / "c.svg.dot").read_text(encoding="utf-8") == expected_dot(rc, tmp_path)
    combined = (tmp_path / "combined.svg").read_text(encoding="utf-8")
    assert "<svg" in combined and ">L0·M0<" in combined and ">L1<" in combined and ">L0 M0<" in combined


def smokers(n):
    """The smokers model of the benchmarks: a stress source per person, friendships on a ring and
    chords, an uncertain influence per friendship; its stable models grow fast with n."""
    person = [f"p{(i - 1) % n + 1}" for i in range(1, n + 3)]
    lines = [f'stress({person[i]}) <- source("/s/stress/{person[i]}", Probability).' for i in range(n)]
    for i in range(1, n + 1):
        lines.append(f"friend({person[i - 1]}, {person[i]}).")
        if i % 2 == 0:
            lines.append(f"friend({person[i - 1]}, {person[i + 1]}).")
    lines += ["influences(Y, X) <- P(0.2) if friend(X, Y).", "smokes(X) if stress(X).",
              "smokes(X) if friend(X, Y) and influences(Y, X) and smokes(Y).", 'smokes(p1) -> target("/smokes").']
    return "\n".join(lines) + "\n"


def adapted_smokers(n):
    """smokers(n) compiled and adapted with the first source (its leaf pair) changing 20 times a
    second and every other leaf once in 5 seconds; no update since, so no new memory has a value."""
    runtime = quorl.Quorl.compile(smokers(n))
    rc = runtime.get_reactive_circuit()
    leaves = len(runtime.get_names())
    for k in range(40):
        p = 0.3 + 0.1 * (k % 2)
        rc.update_leaf(0, [p], 0.05 * k)
        rc.update_leaf(1, [1 - p], 0.05 * k)
    for leaf in range(2, leaves):
        for k in range(3):
            rc.update_leaf(leaf, [0.3 + 0.1 * (k % 2)], 5.0 * k)
    rc.update()
    rc.adapt(1.0, 10)
    return runtime, rc


def quoted_lengths(text):
    """The length in bytes of every quoted string of a DOT text, escapes included."""
    return [len(s.encode()) for s in re.findall(r'"((?:[^"\\]|\\.)*)"', text)]


def test_labels_of_an_adapted_model_stay_short_enough_for_graphviz(tmp_path):
    # The root of adapted smokers(6) reads 22,820 children: listed whole, its label took about
    # 150,000 bytes, where Graphviz reads 16,381 at most.
    runtime, rc = adapted_smokers(6)
    text = dot_text(rc, tmp_path)
    assert max(quoted_lengths(text)) <= 16384
    root = re.search(r'\n    0 \[shape="circle" label="([^"]*)"\];', text)[1]
    assert re.fullmatch(r"P\(/smokes\) = ΣΠ\\n(L\d+ )*M\d+ … M\d+ \(22820 children\)", root)
    # Every memory is new and has no value until the next update writes it.
    edges = re.findall(r' \[label="(M\d+)=([^"]*)" decorate="true"\];', text)
    assert len(edges) == text.count('[shape="circle"') - 1 and {value for _, value in edges} == {"no value yet"}
    rc.update()
    assert "no value yet" not in dot_text(rc, tmp_path)


def test_an_adapted_model_is_drawn_by_the_real_graphviz(tmp_path):
    runtime, rc = adapted_smokers(5)
    rc.to_svg(str(tmp_path / "c.svg"), True)
    rc.to_combined_svg(str(tmp_path / "combined.svg"))
    svg = (tmp_path / "c.svg").read_text(encoding="utf-8")
    assert svg.rstrip().endswith("</svg>") and "(2828 children)<" in svg and ">M0=no value yet<" in svg
    combined = (tmp_path / "combined.svg").read_text(encoding="utf-8")
    assert combined.rstrip().endswith("</svg>") and "(2828 children)<" in combined and "(2828 rows)" in combined


def test_a_node_of_thousands_of_leaves_is_drawn_by_its_first_and_last(tmp_path):
    rc = RC(1)
    for leaf in range(3000):
        rc.add_leaf([0.5], 0.0, f"x{leaf}")
    rc.add_sum_product([list(range(3000)), [0, 1]], "/wide")
    rc.drop_leaf(1)
    assert re.search(r'label="P\(/wide\) = ΣΠ\\nL0 … L2999 \(2999 leaves\) M0 M1"', dot_text(rc, tmp_path))
    rc.to_svg(str(tmp_path / "c.svg"), False)
    rc.to_combined_svg(str(tmp_path / "combined.svg"))
    assert ">L0 … L2999 (2999 leaves) M0 M1<" in (tmp_path / "c.svg").read_text(encoding="utf-8")
    combined = (tmp_path / "combined.svg").read_text(encoding="utf-8")
    assert ">L0 … M0 (3000 inputs)<" in combined and ">L0·M1<" in combined


def test_a_token_with_quotes_is_drawn_as_written_and_injects_nothing(tmp_path):
    rc = RC(1)
    rc.add_leaf([0.5], 0.0, "a")
    token = 'say "hi"]; 9 [label="injected'
    rc.add_sum_product([[0]], token)
    rc.to_svg(str(tmp_path / "c.svg"), False)
    svg = (tmp_path / "c.svg").read_text(encoding="utf-8")
    assert "P(say &quot;hi&quot;]; 9 [label=&quot;injected) = ΣΠ" in svg
    assert svg.count('class="node"') == 1


def test_the_interpreter_lock_is_free_while_graphviz_runs(graphviz):
    rc = small_circuit()
    graphviz.set("dot", wait=b"")
    outcome = []

    def draw():
        try:
            rc.to_svg("c.svg", False)
            outcome.append(None)
        except BaseException as error:  # noqa: BLE001 - reported below
            outcome.append(error)

    worker = threading.Thread(target=draw, daemon=True)
    worker.start()
    # This thread runs Python code while the drawing waits for dot: the drawing let go of the
    # interpreter lock. Had it not, dot would give up waiting and the drawing would fail.
    deadline = time.monotonic() + TIMEOUT
    while not (graphviz.log / "dot.started").exists():
        assert time.monotonic() < deadline, "dot never started"
        time.sleep(0.01)
    assert worker.is_alive()
    (graphviz.log / "go").touch()
    worker.join(TIMEOUT)
    assert not worker.is_alive()
    assert outcome == [None]
    assert graphviz.files() == {"c.svg": "<svg>from dot</svg>\n"}
