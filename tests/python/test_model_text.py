"""Model text the compiler cannot read as written: each dropped statement or fragment is a
UserWarning naming its line and text (and a line of the verbose trace), a full stop inside quotes
cuts nothing, atoms whose generated names collide are refused, and so are two sources on one
topic."""
import subprocess
import sys
import warnings

import pytest

import quorl
from runtime_support import NO_TARGET, compiled, thread_ids, wait_for_leaf, wait_until

Q = quorl.Quorl


def compile_warnings(model, **arguments):
    """Compiles `model` and gives the runtime and the texts of the warnings it issued, each checked
    to be a UserWarning attributed to the line that called compile."""
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        q = Q.compile(model, **arguments)
    for warning in caught:
        assert (warning.category, warning.filename) == (UserWarning, __file__)
    return q, [str(warning.message) for warning in caught]


def not_understood(line, text):
    return f"line {line}: statement not understood, ignored: {text}"


def fragment(line, text):
    return f"line {line}: text not understood, ignored: {text}"


def unfinished(line, text):
    return f"line {line}: text after the last full stop, ignored: {text}"


def unfed(source, topic):
    return f"source '{source}' on topic '{topic}' receives no data: a later source on the same topic takes it"


QUOTED_STOPS = 'a <- source("/s. alarm <- P(0.9) if b. b. x", Probability).'


@pytest.mark.parametrize("model, expected", [
    ('burglary <- source("/b", Probabilty).', [not_understood(1, 'burglary <- source("/b", Probabilty).'), NO_TARGET]),
    ('a. b.\nalarm -> target("alarm").', [not_understood(2, 'alarm -> target("alarm").'), NO_TARGET]),
    ("alarm <- P(.9) if b.", [fragment(1, "alarm <- P(.9) if"), NO_TARGET]),
    ('alarm <- P(0.9) if burglary alarm -> target("/al").',
     [fragment(1, "alarm <- P(0.9) if burglary"), "line 1: 'alarm' is never defined, so it is always false"]),
    ("alarm <- 0.9 if b.", [fragment(1, "alarm <-"), fragment(1, "9 if b."), NO_TARGET]),
    ('a.\n\nalarm -> target("/al")\n', [unfinished(3, 'alarm -> target("/al")'), NO_TARGET]),
    (QUOTED_STOPS, [not_understood(1, QUOTED_STOPS), NO_TARGET]),
    ("a. . b.", [not_understood(1, "."), NO_TARGET]),
], ids=["misspelt type", "topic without slash", "P(.9)", "missing full stop", "number without P",
        "last statement unfinished", "full stops in quotes", "stray full stop"])
def test_each_dropped_statement_or_fragment_is_warned_with_its_line(model, expected):
    assert compile_warnings(model)[1] == expected


def test_lines_count_from_one_and_blank_lines_and_comments_warn_nothing():
    model = (
        "# a burglary model\n"
        "\n"
        'burglary <- source("/b", Probability). # the sensor\r\n'
        "   \n"
        "alarm <- P(0.9)\n"
        "    if burglary. alarm <- P(0.2) if\n"
        "    quake alarm -> target(\"/alarm\").\n"
        "# end\n"
        "done\n"
        "\n")
    q, texts = compile_warnings(model)
    assert texts == [fragment(6, "alarm <- P(0.2) if quake"), unfinished(9, "done")]
    assert q.get_names() == ["burglary", "-burglary", "alarm_cause_0", "-alarm_cause_0"]


VALID = """
# Every kind of statement, as the README writes them.
burglary <- source("/s/burglary", Probability).
door <- source("/s/door", Boolean).
temp(kitchen) <- source("/temp", Number).
smoke(kitchen) <- source("/smoke", Density).
{sunny, rainy, foggy} <- source("/weather", Categorical).

room(kitchen).
hot(X) if room(X) and smoke(X) > 0.5.
fire(R) <- P(0.7) if hot(R) and temp(R) > 50.0.
alarm <- P(0.9) if burglary and not door.
alarm <- P(0.2) if fire(kitchen), rainy.
alarm -> target("/alarm").
"""


def test_valid_models_compile_without_a_warning():
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        for semiring in ["LogProb", "ProbGradient"]:
            Q.compile(VALID, semiring=semiring)
    # A model without a target says so, and nothing else.
    for empty in ["", "\n  # only a comment\n\n"]:
        assert compile_warnings(empty)[1] == [NO_TARGET]


def test_a_warning_turned_into_an_error_raises_and_leaves_nothing_running():
    valid = 'rain <- source("/r", Probability). t(k) <- source("/t", Number). hot if t(k) > 5. hot -> target("/h").'
    compiled(valid)  # the module's own threads start before counting
    model = valid + "\nx"
    before = thread_ids()
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(UserWarning, match=r"^line 2: text after the last full stop, ignored: x$"):
            Q.compile(model)
    wait_until(lambda: thread_ids() <= before, "the refused runtime's receiving threads outlived it")
    with warnings.catch_warnings():
        warnings.filterwarnings("ignore", message="line ", category=UserWarning)
        assert Q.compile(model).get_names() == ["rain", "-rain", "t_k_gt_5", "-t_k_gt_5"]


def test_the_warnings_follow_the_interpreters_warning_options():
    script = "import quorl\nquorl.Quorl.compile('a.\\nb <- P(0.5)')\nprint('compiled')\n"
    runs = {option: subprocess.run([sys.executable, "-W", option, "-c", script], capture_output=True, text=True,
                                   timeout=120)
            for option in ["default", "ignore", "error"]}
    warned = "UserWarning: line 2: text after the last full stop, ignored: b <- P(0.5)"
    assert (runs["default"].returncode, runs["default"].stdout) == (0, "compiled\n")
    assert warned in runs["default"].stderr
    assert (runs["ignore"].returncode, runs["ignore"].stdout, runs["ignore"].stderr) == (0, "compiled\n", "")
    assert (runs["error"].returncode, runs["error"].stdout) == (1, "")
    assert runs["error"].stderr.splitlines()[-1] == warned


def test_the_verbose_trace_prints_the_same_lines_after_the_model(capfd):
    model = 'a <- source("/a", Probability).\nb <- P(.9) if c.\nx'
    texts = compile_warnings(model, verbose=True)[1]
    assert texts == [fragment(2, "b <- P(.9) if"), unfinished(3, "x"), NO_TARGET]
    assert capfd.readouterr().out == (
        f"Compiling Quorl from program:\n{model}\n" + "".join(text + "\n" for text in texts) + "Setup 2 signals.\n")


def test_a_full_stop_in_quotes_adds_no_statement():
    # Cut at the quoted stops, the model would gain the fact b and a rule alarm <- P(0.9) if b.
    q, texts = compile_warnings(
        'b <- source("/b", Probability).\n' + QUOTED_STOPS + "\n"
        "alarm <- P(0.5) if b.\n"
        'alarm -> target("/alarm").\n', semiring="LogProb")
    assert texts == [not_understood(2, QUOTED_STOPS)]
    assert q.get_names() == ["b", "-b", "alarm_cause_0", "-alarm_cause_0"]
    q.make_writer("/b").write([0.4], None)
    wait_for_leaf(q, "b", [0.4], 1e-12)
    assert q.get_reactive_circuit().full_update()["/alarm"] == pytest.approx([0.5 * 0.4], abs=1e-12)


@pytest.mark.parametrize("model, message", [
    ('temp(a_b) <- source("/x", Number). temp(a,b) <- source("/y", Number).\n'
     'hot if temp(a_b) > 5.0. warm if temp(a,b) > 5.0. hot -> target("/hot").',
     "Atoms 'temp(a_b)' (line 3) and 'temp(a,b)' (line 3) both get the generated name 'temp_a_b_gt_5'; rename one "
     "of them"),
])
def test_distinct_atoms_of_one_generated_name_are_refused(model, message):
    compiled('rain <- source("/r", Probability). rain -> target("/rain").')  # the module's threads start first
    before = thread_ids()
    with pytest.raises(RuntimeError) as refused:
        Q.compile('rain <- source("/r", Probability).\n' + model)
    assert refused.value.args == (message,)
    wait_until(lambda: thread_ids() <= before, "a refused compile left a thread running")


def test_one_of_the_colliding_atoms_alone_compiles_and_reads_its_value():
    q = compiled('temp(a_b) <- source("/x", Number). hot if temp(a_b) > 5.0. hot -> target("/hot").', "LogProb")
    q.make_writer_for("temp(a_b)").write([6.0], None)
    wait_for_leaf(q, "temp_a_b_gt_5", [1.0])
    assert q.get_reactive_circuit().full_update()["/hot"] == pytest.approx([1.0], abs=1e-12)


def test_two_sources_on_one_topic_are_refused_naming_both_lines():
    # The earlier source used to get no data, with a warning: P(a or b) read 0.3 for 0.3 written.
    with pytest.raises(RuntimeError) as refused:
        Q.compile('a <- source("/t", Probability).\nb <- source("/t", Probability).\n'
                  "z if a. z if b.\n"
                  'z -> target("/z").')
    assert refused.value.args == (
        "Sources 'a' (line 1) and 'b' (line 2) both read the topic '/t'; give each source its own topic",)
