"""The README's examples and the demo run as written, and its notes on the language hold."""
import math
import pathlib
import re
import subprocess
import sys
import warnings

import pytest

import quorl
from runtime_support import NO_TARGET, compiled, wait_for

ROOT = pathlib.Path(__file__).resolve().parents[2]


def python_blocks():
    return re.findall(r"```python\n(.*?)```", (ROOT / "README.md").read_text(encoding="utf-8"), re.S)


def run(args, cwd):
    # A warning, such as one for a statement the compiler did not understand, fails the run.
    return subprocess.run([sys.executable, "-W", "error", *args], capture_output=True, text=True, timeout=120,
                          cwd=cwd)


def test_the_readme_examples_run_as_written(tmp_path):
    blocks = python_blocks()
    assert len(blocks) == 2
    for block in blocks:
        finished = run(["-c", block], tmp_path)
        assert (finished.returncode, finished.stderr) == (0, "")


def test_the_demos_run(tmp_path):
    demo = run([str(ROOT / "examples" / "sensor_fusion.py"), str(tmp_path)], tmp_path)
    assert (demo.returncode, demo.stderr) == (0, "")
    assert "closed form" in demo.stdout
    # The summary places every leaf of the big circuit; where depends on the rates the threads reached.
    summary = re.search(r"^adapted circuit: \d+ nodes, \d+ edges, depth \d+; .*?\n((?:  .*\n)+)", demo.stdout, re.M)
    placed = re.sub(r"^ +(depth \d+ \(\d+(-\d+)? changes/s\): )?", "", summary[1], flags=re.M)
    leaves = {"sunny", "cloudy", "foggy", "alarm_cause_0", "-alarm_cause_0"} | {
        sign + atom for room in ("kitchen", "hall") for sign in ("", "-")
        for atom in (f"smoke({room})", f"temp_{room}_gt_50", f"fire_cause_0({room})", f"fire_cause_1({room})")}
    assert sorted(re.split(r"[,\s]+", placed.strip())) == sorted(leaves)
    # The second levels line is the kitchen's. Its replayed rates against the bins up to 5, 10, 15,
    # 20 and above: smoke (40/s) in the fastest, temperature (8/s) one slower, weather (2/s) and the
    # constant causes the slowest.
    kitchen_levels = "[0, 0, 1, 1" + ", 2" * 9 + "]"
    assert demo.stdout.split("levels per leaf:\n")[2].startswith(kitchen_levels + "\n")

    # The picture fits a screen and names its leaves; no leaf is left as its index (L8).
    svg = (tmp_path / "sensor_fusion.svg").read_text(encoding="utf-8")
    width, height = map(int, re.search(r'<svg width="(\d+)pt" height="(\d+)pt"', svg).groups())
    assert width <= 1500 and height <= 1500
    texts = " ".join(re.findall(r"<text[^>]*>([^<]*)</text>", svg))
    assert "before adapt" in texts and "after adapt" in texts
    assert "smoke(kitchen)" in texts and "fire_cause_1(kitchen)" in texts
    assert not re.search(r"\bL\d+\b", texts)

    by_hand = run([str(ROOT / "examples" / "reactive_circuit.py")], tmp_path)
    assert (by_hand.returncode, by_hand.stderr) == (0, "")


def language_table():
    """The example column of the README's table of statements."""
    text = (ROOT / "README.md").read_text(encoding="utf-8")
    section = text.split("## The model language", 1)[1].split("\n## ", 1)[0]
    return re.findall(r"^\| [^|`]+ \| `([^`]+)` \|", section, re.M)


# Sources that feed the atoms the examples use and none declares.
CONTEXT = """
smoke(kitchen) <- source("/s/smoke", Probability).
temp(kitchen) <- source("/s/temp", Number).
"""


def test_every_example_of_the_language_table_compiles():
    examples = language_table()
    assert len(examples) == 7
    for example in examples:
        # Alone, an example may only lack a target, the definitions of what it uses and its sources.
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            quorl.Quorl.compile(example)
        for warning in caught:
            assert re.fullmatch(r"line 1: '[^']+' is never defined, so it is always false|"
                                r"line 1: the comparison '[^']+' is never true: no Number or Density source feeds "
                                r"'[^']+'|" + NO_TARGET, str(warning.message)), warning.message
    # Together, with the sources of what they use, they make a model that warns nothing.
    quorl.Quorl.compile("\n".join(examples) + CONTEXT)


VARIABLE_CAUSE = 'r(k). g(X) <- P(0.7) if r(X) and q(X). t if not g(k). t -> target("/t").'
GROUND_CAUSE = 'r(k). g(k) <- P(0.7) if r(k) and q(k). t if not g(k). t -> target("/t").'
NOT_A_CAUSE = 'a <- P(0.5). t if not a. t -> target("/t").'


@pytest.mark.parametrize("semiring, model, expected", [
    # A ground head has one cause: 0.5, where a cause per grounding gives 1 - 0.5 * 0.5.
    ("LogProb", 'n(a). n(b). t <- P(0.5) if n(X). t -> target("/t").', 0.5),
    ("LogProb", 'n(a). n(b). h(X) <- P(0.5) if n(X). t if h(a). t if h(b). t -> target("/t").', 0.75),
    # g(k)'s body cannot hold: with variables its cause counts as 1; the ground cause is free,
    # and the likelier of firing and not firing is 0.7. Under LogProb both sum to 1.
    ("MaxProduct", VARIABLE_CAUSE, 1.0),
    ("Fuzzy", VARIABLE_CAUSE, 1.0),
    ("MaxProduct", GROUND_CAUSE, 0.7),
    ("Fuzzy", GROUND_CAUSE, 0.7),
    ("LogProb", VARIABLE_CAUSE, 1.0),
    ("LogProb", GROUND_CAUSE, 1.0),
    # Under Boolean a cause of p > 0 always fires.
    ("Boolean", NOT_A_CAUSE, 0.0),
    ("LogProb", NOT_A_CAUSE, 0.5),
])
def test_the_notes_on_causes_hold(semiring, model, expected):
    if "q(" in model:  # q is never defined, so the body cannot hold, as the note says
        with pytest.warns(UserWarning, match=r"^line 1: 'q\((X|k)\)' is never defined, so it is always false$"):
            q = compiled(model, semiring)
    else:
        q = compiled(model, semiring)
    update = q.get_reactive_circuit().full_update()
    assert update["/t"][0] == pytest.approx(expected, abs=1e-12)


SOURCE = 'a <- source("/a", Probability). t if a. t -> target("/t").'


# Under Fuzzy and ProbGradient 0.0005 is within 0.001 of the leaf's 0.0: had it been taken,
# 0.0015 would be within 0.001 of it in turn, and t would stay at 0.0005. Under LogProb the leaf
# holds ln p, and ln 0.0005 is far from ln 0.
@pytest.mark.parametrize("semiring, writes, expected", [
    ("Fuzzy", [0.0005, 0.0015], 0.0015),
    ("ProbGradient", [0.0005, 0.0015], 0.0015),
    ("LogProb", [0.0005], 0.0005),
])
def test_a_first_write_within_the_tolerance_counts_only_where_the_form_tells_it_from_zero(semiring, writes, expected):
    q = compiled(SOURCE, semiring)
    writer, circuit = q.make_writer("/a"), q.get_reactive_circuit()
    for value in writes:
        writer.write([value], None)
    wait_for(lambda: circuit.full_update()["/t"][0], expected, 1e-12)


def test_two_comparisons_on_one_source_are_independent_leaves():
    q = compiled('temp <- source("/temp", Density). t if temp > 50.0 and temp < 40.0. t -> target("/t").', "LogProb")
    q.make_writer("/temp").write("normal", [[45.0], [5.0]], None)
    tail = 0.5 * math.erfc(1.0 / math.sqrt(2.0))  # each threshold lies one std from the mean
    wait_for(lambda: q.get_reactive_circuit().full_update()["/t"], [tail * tail], 1e-6)
