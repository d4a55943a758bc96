"""The README's examples and the demo run as written and print what their models give, and its notes
on the language, circuits by hand and parts of a model hold."""
import ast
import math
import pathlib
import re
import subprocess
import sys
import warnings

import pytest

import quorl
from runtime_support import NO_TARGET, compiled, leaf_index, leaf_value, wait_for, wait_for_leaf, world_value

ROOT = pathlib.Path(__file__).resolve().parents[2]


def python_blocks():
    return re.findall(r"```python\n(.*?)```", (ROOT / "README.md").read_text(encoding="utf-8"), re.S)


def run(args, cwd):
    # A warning, such as one for a statement the compiler did not understand, fails the run.
    return subprocess.run([sys.executable, "-W", "error", *args], capture_output=True, text=True, timeout=120,
                          cwd=cwd)


def alarm(burglary, earthquake):
    """P(alarm) of the README's alarm model, over the worlds of its four independent atoms."""
    atoms = {"burglary": burglary, "earthquake": earthquake, "cause 0": 0.9, "cause 1": 0.2}
    return world_value("LogProb", atoms, lambda b, e, c0, c1: (b and c0) or (e and c1))


def storm(rain, wind):
    return world_value("LogProb", {"rain": rain, "wind": wind}, lambda r, w: r or w)


ZONE_SMOKE = {"kitchen": [0.6, 0.1, 0.2], "hall": [0.05, 0.3], "garage": [0.4, 0.0, 0.7]}


def building(combine):
    """combine({zone: fire}) over the worlds of the one model of the whole building: every sensor,
    and every sensor's cause of its zone's fire (0.8), an independent atom."""
    atoms, zone_of = {}, []
    for zone, smoke in ZONE_SMOKE.items():
        for i, p in enumerate(smoke):
            atoms[f"{zone} {i}"], atoms[f"{zone} {i} cause"] = p, 0.8
            zone_of.append(zone)

    def holds(*truth):
        fire = dict.fromkeys(ZONE_SMOKE, False)
        for k, zone in enumerate(zone_of):
            fire[zone] = fire[zone] or (truth[2 * k] and truth[2 * k + 1])
        return combine(fire)
    return world_value("LogProb", atoms, holds)


def readme_prints():
    """Per README block, what each of its outputs is, from the worlds of its model or by hand,
    with how close the output must come."""
    normal_tail = 0.5 * math.erfc(0.5 / math.sqrt(2.0))  # P(temp > 50) for temp ~ N(45, 10)
    return [
        [({"/alarm": [alarm(0.3, 0.5)]}, 1e-12),
         ([0.3], 1e-12),
         # The twin read inverted: burglary 0.6 and -burglary 0.4, as the model has them.
         ({"/alarm": [alarm(0.6, 0.5)]}, 1e-12),
         # The leaf holds the approximate normal CDF: within 7.5e-8 of the exact one.
         ({"/hot": [normal_tail]}, 7.5e-8),
         # P(alarm) is linear in P(earthquake): its derivative is the difference at 1 and 0.
         ({"earthquake": alarm(0.3, 1.0) - alarm(0.3, 0.0)}, 1e-12)],
        # A loop over samples: 0.69995 lies within 0.001 of 0.7 as ln p, so the leaf keeps 0.7.
        [([0.7], 1e-12)],
        [({"/storm": [storm(0.3, 0.5)]}, 1e-12),
         ({"/storm": [storm(0.3, 0.8)]}, 1e-12),
         ({}, 0.0),
         # No leaf changed twice, so every frequency is 0 and one bin holds every leaf.
         ([0, 0, 0, 0], 0.0),
         ({"/storm": [storm(0.3, 0.8)]}, 1e-12)],
        # Printed to 6 places.
        [({zone: building(lambda fire, zone=zone: fire[zone]) for zone in ZONE_SMOKE}, 5e-7 + 1e-12),
         (building(lambda fire: any(fire.values())), 5e-7 + 1e-12),
         (building(lambda fire: all(fire.values())), 5e-7 + 1e-12)],
    ]


def said(block):
    """What each line that prints (print() and adapt's levels) says it prints: the value that its
    comment, or else the comment on the next line, starts with."""
    lines, found = block.splitlines(), []
    for n, line in enumerate(lines):
        code = line.split("#", 1)[0]
        if "print(" not in code and ".adapt(" not in code:
            continue
        comment = line.partition("#")[2] or lines[n + 1].strip().removeprefix("#")
        text = comment[min(comment.index(c) for c in "[{0123456789" if c in comment):]
        depth = 0
        for end, c in enumerate(text):
            depth += (c in "[{") - (c in "]}")
            if depth == 0 and end > 0 and c in ":;=, ":
                text = text[:end]
                break
        found.append(text)
    return found


def assert_close(value, expected, tolerance):
    if isinstance(expected, dict):
        assert isinstance(value, dict) and value.keys() == expected.keys(), (value, expected)
        for key in expected:
            assert_close(value[key], expected[key], tolerance)
    elif isinstance(expected, list):
        assert isinstance(value, list) and len(value) == len(expected), (value, expected)
        for item, expected_item in zip(value, expected):
            assert_close(item, expected_item, tolerance)
    else:
        assert value == pytest.approx(expected, abs=tolerance, rel=0.0)


def test_the_readme_examples_print_what_they_say_and_what_their_models_give(tmp_path):
    blocks = python_blocks()
    assert len(blocks) == 4
    for block, expected in zip(blocks, readme_prints()):
        # Unbuffered, so that adapt's levels, written to the process's output, keep their place.
        finished = run(["-u", "-c", block], tmp_path)
        assert (finished.returncode, finished.stderr) == (0, "")
        printed = [ast.literal_eval(line) for line in finished.stdout.splitlines()]
        comments = said(block)
        assert len(printed) == len(comments) == len(expected), (finished.stdout, comments)
        for value, comment, (oracle, tolerance) in zip(printed, comments, expected):
            assert_close(value, oracle, tolerance)
            # A comment shows what is printed, to the last digit (a block that rounds says so).
            assert ast.literal_eval(comment) == value, (comment, value)
    assert (tmp_path / "storm.dot").read_text(encoding="utf-8").startswith("digraph ReactiveCircuit {")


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


def comparison_names():
    """The README's comparisons and the leaf names it gives them: (comparison, name) pairs."""
    start = (ROOT / "README.md").read_text(encoding="utf-8").index("A comparison is a leaf of its own")
    paragraph = (ROOT / "README.md").read_text(encoding="utf-8")[start:].split("\n\n", 1)[0]
    return re.findall(r"`([^`]+ [<>] [^`]+)` is `([^`]+)`", paragraph.replace("\n", " "))


def test_comparison_leaves_are_named_as_the_readme_says():
    named = comparison_names()
    assert len(named) == 8
    sources = 'x <- source("/x", Number). temp(kitchen) <- source("/t", Number). f(a, b) <- source("/f", Density).'
    for comparison, name in named:
        if "(R)" in comparison:
            rules = f"room(kitchen). h(R) <- P(0.5) if room(R) and {comparison}. t if h(kitchen)."
        else:
            rules = f"t if {comparison}."
        q = compiled(f'{sources} {rules} t -> target("/t").')
        assert q.get_names()[:2] == [name, "-" + name], comparison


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


# --- The notes on rows, twins read by hand, gradient lanes and parts of a model -------------------

def test_rows_that_overlap_count_the_worlds_they_share_twice():
    rc = quorl.ReactiveCircuit(1)
    a, not_a, b, not_b = (rc.add_leaf([p], 0.0, name) for name, p in [("a", 0.6), ("-a", 0.4), ("b", 0.7), ("-b", 0.3)])
    rc.add_sum_product([[a], [b]], "/overlapping")
    rc.add_sum_product([[a, b], [a, not_b], [not_a, b]], "/worlds")
    values = rc.update()
    assert values["/overlapping"] == [pytest.approx(0.6 + 0.7, abs=1e-12)]
    assert values["/worlds"] == [pytest.approx(world_value("LogProb", {"a": 0.6, "b": 0.7}, lambda a, b: a or b),
                                               abs=1e-12)]


ALARM = ('burglary <- source("/s/burglary", Probability). earthquake <- source("/s/quake", Probability). '
         'alarm <- P(0.9) if burglary. alarm <- P(0.2) if earthquake. alarm -> target("/alarm").')


def test_a_read_that_feeds_a_source_but_not_its_twin_leaves_the_model():
    q = compiled(ALARM, "LogProb")
    q.make_writer("/s/burglary").write([0.3], None)
    q.make_writer("/s/quake").write([0.5], None)
    wait_for_leaf(q, "burglary", [0.3], 1e-12)
    wait_for_leaf(q, "earthquake", [0.5], 1e-12)
    q.read(leaf_index(q, "burglary"), "/mine", False)
    shared = q.make_timed_writer("/mine", 100.0)
    shared.set([0.6])
    wait_for_leaf(q, "burglary", [0.6], 1e-12)
    q.stop_timed_writers()
    assert leaf_value(q, "-burglary") == pytest.approx([0.7], abs=1e-12)
    # The rows weigh the worlds with burglary by 0.6 and those without it by 0.7.
    left = 0.6 * alarm(1.0, 0.5) + 0.7 * alarm(0.0, 0.5)
    assert q.get_reactive_circuit().full_update()["/alarm"] == [pytest.approx(left, abs=1e-12)]
    assert left == pytest.approx(0.616) and alarm(0.6, 0.5) == pytest.approx(0.586)


def test_get_values_under_prob_gradient_gives_the_probability_then_the_gradient_lanes():
    q = compiled('a <- source("/a", Probability). t if a. t -> target("/t").', "ProbGradient")
    q.make_writer("/a").write([0.3], None)
    wait_for_leaf(q, "a", [0.3, 1.0, 0.0], 1e-12)
    assert q.get_values() == [pytest.approx([0.3, 1.0, 0.0], abs=1e-12), pytest.approx([0.7, 0.0, 1.0], abs=1e-12)]


# Two zones, each with a sensor of its own and a power source both read: power failing starts a
# fire in either zone with probability 0.5.
PART = """
power <- source("/power", Probability).
smoke <- source("/smoke", Probability).
fire <- P(0.8) if smoke.
fire <- P(0.5) if power.
fire -> target("/fire").
"""
POWER, SMOKE = 0.2, {"a": 0.3, "b": 0.6}


def fires(power, lanes):
    """Each zone's part compiled, fed and evaluated: {zone: the lanes of its fire}."""
    result = {}
    for zone, smoke in SMOKE.items():
        q = compiled(PART, "LogProb", lanes)
        q.make_writer("/power").write(power, None)
        q.make_writer("/smoke").write([smoke], None)
        wait_for(lambda: leaf_value(q, "power") + leaf_value(q, "smoke")[:1], power + [smoke], 1e-12)
        result[zone] = q.get_reactive_circuit().full_update()["/fire"]
    return result


def test_parts_that_share_a_source_combine_exactly_given_it_lane_by_lane():
    # The one model: power, both sensors and the four causes, independent atoms.
    atoms = {"power": POWER, "smoke a": SMOKE["a"], "smoke b": SMOKE["b"], "a by smoke": 0.8, "b by smoke": 0.8,
             "a by power": 0.5, "b by power": 0.5}
    exact = world_value("LogProb", atoms, lambda pw, sa, sb, cas, cbs, cap, cbp:
                        (sa and cas) or (sb and cbs) or (pw and (cap or cbp)))
    # Multiplied as if independent, the parts count the power twice.
    alone = fires([POWER], 1)
    assert 1 - math.prod(1 - lanes[0] for lanes in alone.values()) != pytest.approx(exact, abs=1e-3)
    # Given the power, lane 0 on and lane 1 off, the parts are independent.
    given = fires([1.0, 0.0], 2)
    any_fire = [1 - math.prod(1 - lanes[lane] for lanes in given.values()) for lane in (0, 1)]
    assert POWER * any_fire[0] + (1 - POWER) * any_fire[1] == pytest.approx(exact, abs=1e-12)
