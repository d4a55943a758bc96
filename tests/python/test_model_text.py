"""Model text the compiler cannot read as written: each dropped statement or fragment is a
UserWarning naming its line and text (and a line of the verbose trace), a rule body is read whole,
no atom reaches the solver that it cannot read, a full stop inside quotes cuts nothing and an
unclosed quote costs only its statement, probabilities outside [0, 1] and those the language does
not read are refused, "not" takes any blanks after it, a categorical source without categories is
dropped, a failed compile warns its dropped text first, atoms whose generated names collide are
refused, and so are two sources on one topic."""
import re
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


def unclosed(line, text):
    return f"line {line}: statement with an unclosed quote, ignored: {text}"


KINDS = "the kinds are Probability, Density, Number, Boolean and Categorical, with their capitals"


def unknown_kind(line, kind, text):
    return f"line {line}: unknown source kind '{kind}' ({KINDS}), ignored: {text}"


QUOTED_STOPS = 'a <- source("/s. alarm <- P(0.9) if b. b. x", Probability).'


@pytest.mark.parametrize("model, expected", [
    ('burglary <- source("/b", Probabilty).',
     [unknown_kind(1, "Probabilty", 'burglary <- source("/b", Probabilty).'), NO_TARGET]),
    ('a. b.\nalarm -> target("alarm").', [not_understood(2, 'alarm -> target("alarm").'), NO_TARGET]),
    ("q: alarm <- P(0.9).", [fragment(1, "q:"), NO_TARGET]),
    ('alarm <- P(0.9) if burglary alarm -> target("/al").',
     [fragment(1, "alarm <- P(0.9) if burglary"), "line 1: 'alarm' is never defined, so it is always false"]),
    ("alarm <- 0.9 if b.", [not_understood(1, "alarm <- 0.9 if b."), NO_TARGET]),
    ('a.\n\nalarm -> target("/al")\n', [unfinished(3, 'alarm -> target("/al")'), NO_TARGET]),
    (QUOTED_STOPS, [not_understood(1, QUOTED_STOPS), NO_TARGET]),
    ("a. . b.", [not_understood(1, "."), NO_TARGET]),
], ids=["misspelt type", "topic without slash", "text before a rule", "missing full stop", "number without P",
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
    model = 'a <- source("/a", Probability).\nq: b if a.\nx'
    texts = compile_warnings(model, verbose=True)[1]
    assert texts == [fragment(2, "q:"), unfinished(3, "x"), NO_TARGET]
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


# --- rule bodies read whole, atoms the solver reads ---------------------------------------------

def fed_target(model, **values):
    """Compiles `model` under LogProb, writes each source topic of `values`, and gives the warnings,
    the leaf names and the value of the target /t."""
    q, texts = compile_warnings(model, semiring="LogProb")
    for topic, value in values.items():
        q.make_writer("/" + topic).write([value], None)
        wait_for_leaf(q, topic, [value], 1e-12)
    return texts, q.get_names(), q.get_reactive_circuit().full_update()["/t"][0]


def assert_dropped_beside_a_rule(statement):
    """`statement` on line 2, between a source s and the rule t <- P(0.5) if s., is dropped with a
    warning and the rest compiles: t reads 0.5 * s."""
    texts, names, value = fed_target(
        's <- source("/s", Probability).\n' + statement + '\nt <- P(0.5) if s.\nt -> target("/t").', s=0.4)
    assert texts == [not_understood(2, statement)]
    assert names == ["s", "-s", "t_cause_0", "-t_cause_0"]
    assert value == pytest.approx(0.5 * 0.4, abs=1e-12)


def test_two_statements_joined_by_a_missing_full_stop_are_dropped_with_a_warning():
    # Read in pieces, the first rule became t :- t_cause_0, a, u, if, b. and the second was gone.
    texts, names, value = fed_target(
        'a <- source("/a", Probability). b <- source("/b", Probability).\n'
        "t <- P(0.5) if a and\n"
        "u if b.\n"
        "t <- P(0.3) if b.\n"
        't -> target("/t").', a=0.8, b=0.6)
    assert texts == [not_understood(2, "t <- P(0.5) if a and u if b.")]
    assert names == ["a", "-a", "b", "-b", "t_cause_0", "-t_cause_0"]
    assert value == pytest.approx(0.3 * 0.6, abs=1e-12)


@pytest.mark.parametrize("statement", [
    "t <- P(0.5) if x a.",
    "t <- P(0.2) if ear if thquake.",
    'h if r(X,Y) and p(Y)-> target("/t" if ).',
    "t if s and.",
    "t if s, and s.",
    "t if s and and.",
    "t if s or s.",
    "t if not not s.",
    "t if f(g(s)).",
    "t if f(_).",
    "t if s(X)>5.",
    "t if h(s) > 1e21.",
], ids=["two words", "if in a body", "target in a body", "and at the end", "comma then and", "and as an atom",
        "or", "not not", "nested arguments", "underscore", "operator without blanks", "exponent"])
def test_a_body_not_read_whole_drops_its_rule_with_a_warning(statement):
    assert_dropped_beside_a_rule(statement)


def test_well_formed_bodies_make_the_program_they_always_made(capfd):
    model = (
        's <- source("/s", Probability). n(k) <- source("/n", Number).\n'
        "{c, d} <- source(\"/w\", Categorical). r(k).\n"
        "a if s, c.\n"
        "a if not  d and s .\n"
        "b <- P(0.5) if s,d and\tnot c.\n"
        "h(X) <- P(0.25) if r( X ) and n(X) > 5.0 and not n(X) < -1.5.\n"
        "g if n(k) > 2 , not a.\n"
        "t if a and b and h(k) and not g.\n"
        't -> target("/t").')
    compile_warnings(model, verbose=True)
    program = capfd.readouterr().out.split("into ASP:\n")[1].split("\n\n")[0] + "\n"
    assert program == (
        "{s}.\n"
        "{n_k_gt_5}.\n"
        "{n_k_lt_neg1_5}.\n"
        "{n_k_gt_2}.\n"
        "1 { c ; d } 1.\n"
        "quorl_n_gt_5(k) :- n_k_gt_5.\n"
        "quorl_n_lt_neg1_5(k) :- n_k_lt_neg1_5.\n"
        "r(k).\n"
        "a :- s, c.\n"
        "a :- not  d, s.\n"
        "{b_cause_0}.\n"
        "b :- b_cause_0, s, d, not c.\n"
        "{h_cause_0(X)} :- r( X ).\n"
        "h(X) :- h_cause_0(X), r( X ), quorl_n_gt_5(X), not quorl_n_lt_neg1_5(X).\n"
        "g :- n_k_gt_2, not a.\n"
        "t :- a, b, h(k), not g.\n"
        ":- not t.\n")


@pytest.mark.parametrize("statement", [
    "t <- P(0.25) iAf a.",
    "0.5::t :- b.",
    "T if b.",
    "t if s(a b).",
    "t if pièce.",
    "t(Écu) if s.",
    "t if s(007).",
    '{big dog, cat} <- source("/c", Categorical).',
    "alarm <- 0.9 if s.",
    "not if s.",
], ids=["misspelt if", "another language", "variable head", "blank in an argument",
        "accented atom", "accented variable", "leading zeros", "category of two words", "number without P",
        "keyword head"])
def test_what_the_solver_cannot_read_is_dropped_with_a_warning(statement):
    # Each reached the solver and stopped the compile with PanicException "Failed to add ASP to Clingo.".
    assert_dropped_beside_a_rule(statement)


# --- probabilities outside [0, 1] ----------------------------------------------------------------

@pytest.mark.parametrize("probability", ["1.5", "1.0000000000000002", "1.99"])
def test_a_probability_outside_the_unit_interval_is_refused_with_its_line(probability):
    with pytest.raises(RuntimeError) as refused:
        Q.compile(f'b <- source("/b", Probability).\nt <- P({probability}) if b.\nt -> target("/t").')
    assert refused.value.args == (f"line 2: probability {probability} is outside [0, 1]",)


@pytest.mark.parametrize("probability, expected", [("1.0", 0.4), ("0.0", 0.0), ("1.0000000000000001", 0.4)])
def test_the_bounds_of_the_unit_interval_are_probabilities(probability, expected):
    texts, _, value = fed_target(
        f'b <- source("/b", Probability).\nt <- P({probability}) if b.\nt -> target("/t").', b=0.4)
    assert texts == []
    assert value == pytest.approx(expected, abs=1e-12)


# --- probabilities the language does not read ---------------------------------------------------

def not_read(line, text):
    return (f"line {line}: probability '{text}' is not read: write digits, a point and digits between 0 and 1, "
            "such as 1.0")


# Each compiled before: the rule was dropped with a warning, and the target read 0.0.
@pytest.mark.parametrize("probability", ["70", "-0.7", ".7", "1e-3", "0.7 ", "seven", "1", "0", "2.5", "00.5", ""])
def test_a_probability_the_language_does_not_read_is_refused_with_its_line(probability):
    with warnings.catch_warnings():
        warnings.simplefilter("error")  # nothing is warned before the refusal
        with pytest.raises(RuntimeError) as refused:
            Q.compile(f'b <- source("/b", Probability).\nt <- P({probability}) if b.\nt -> target("/t").')
    assert refused.value.args == (not_read(2, probability),)


@pytest.mark.parametrize("model, message", [
    ('t <- P(0.5 if b.', not_read(1, "0.5 if b")),
    ('b.\nt if b and P(x).\nt -> target("/t").', not_read(2, "x")),
    ('b.\nP(1) if b.', not_read(2, "1")),
], ids=["no closing parenthesis", "in a body", "as a head"])
def test_any_statement_holding_a_probability_that_is_not_read_is_refused(model, message):
    with pytest.raises(RuntimeError) as refused:
        Q.compile(model)
    assert refused.value.args == (message,)


def test_a_p_that_ends_a_longer_word_or_stands_in_quotes_is_no_probability():
    texts, names, value = fed_target(
        'b <- source("/b", Probability).\naP(1). x_P(0).\nt if aP(1) and x_P(0) and b.\nt -> target("/t").', b=0.4)
    assert (texts, names) == ([], ["b", "-b"])
    assert value == pytest.approx(0.4, abs=1e-12)  # aP(1) and x_P(0) are facts
    quoted = 's <- source("/s", Probability) "P(1)".'
    assert compile_warnings(quoted)[1] == [not_understood(1, quoted), NO_TARGET]


# --- any blanks after not --------------------------------------------------------------------------

@pytest.mark.parametrize("blanks", [" ", "\t", "   ", " \t ", "\n", "\n\t", "\r"],
                         ids=["a space", "a tab", "spaces", "a tab between spaces", "a line break",
                              "a line break and a tab", "a carriage return"])
def test_not_followed_by_any_blanks_reads_as_not(blanks):
    # A tab warned "'not\tu' is never defined", and u was never a free choice: t read 1.0.
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        texts, names, value = fed_target(
            f'u <- source("/u", Probability).\nt if not{blanks}u.\nt -> target("/t").', u=0.4)
    assert (texts, names) == ([], ["u", "-u"])
    assert value == pytest.approx(1.0 - 0.4, abs=1e-12)
    # A source under "not" in a rule with variables in its head: h(k) fires with 0.5 where s(k) does not hold.
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        q = Q.compile(f'r(k).\ns(k) <- source("/s", Probability).\nh(X) <- P(0.5) if r(X) and not{blanks}s(X).\n'
                      'h(k) -> target("/t").', semiring="LogProb")
    q.make_writer("/s").write([0.4], None)
    wait_for_leaf(q, "s(k)", [0.4], 1e-12)
    assert q.get_reactive_circuit().full_update()["/t"] == pytest.approx([0.5 * (1.0 - 0.4)], abs=1e-12)


# --- a categorical source without categories ------------------------------------------------------

@pytest.mark.parametrize("braces", ["{ , }", "{ }", "{,}", "{ , , }"])
def test_a_categorical_source_without_categories_is_dropped_with_a_warning(braces):
    # Compiled before to "1 {  } 1.", which no world satisfies: every target read 0.0.
    statement = braces + ' <- source("/w", Categorical).'
    q, texts = compile_warnings(statement + '\nt <- P(0.5).\nt -> target("/t").', semiring="LogProb")
    assert texts == [not_understood(1, statement)]
    assert q.get_names() == ["t_cause_0", "-t_cause_0"]
    assert q.get_reactive_circuit().full_update()["/t"] == pytest.approx([0.5], abs=1e-12)


# --- a failed compile warns its dropped text first -----------------------------------------------

@pytest.mark.parametrize("model, dropped, error", [
    ('b <- source("b", Probability).\nt if not f(X).\nt -> target("/t").',
     [not_understood(1, 'b <- source("b", Probability).'), "line 2: 'f(X)' is never defined, so it is always false"],
     RuntimeError),
    ('x y.\nb <- source("/b", Probability).\nt <- P(1.5) if b. z\nt -> target("/t")',
     [fragment(1, "x"), unfinished(3, 'z t -> target("/t")')], RuntimeError),
    ('t(a_b) <- source("/x", Number). t(a,b) <- source("/y", Number). oops\n'
     'h if t(a_b) > 5.0. h if t(a,b) > 5.0. h -> target("/h").', [fragment(1, "oops")], RuntimeError),
], ids=["solver", "probability", "generated names"])
def test_a_failed_compile_raises_the_warnings_of_its_dropped_text_first(model, dropped, error):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        with pytest.raises(error):
            Q.compile(model)
    assert [(warning.category, warning.filename, str(warning.message)) for warning in caught] == [
        (UserWarning, __file__, text) for text in dropped]
    # Turned into an error, the first warning is what the compile raises.
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(UserWarning, match="^" + re.escape(dropped[0]) + "$"):
            Q.compile(model)


# --- an unclosed quote costs its statement only --------------------------------------------------

def test_an_unclosed_quote_costs_only_its_statement():
    # The quote once swallowed the whole model, which compiled to an empty runtime.
    texts, names, value = fed_target(
        'b <- source("/b, Probability).\n'
        'c <- source("/c", Probability).\n'
        "t <- P(0.5) if c.\n"
        "t if b.\n"
        't -> target("/t").', c=0.4)
    assert texts == [unclosed(1, 'b <- source("/b, Probability).'), "line 4: 'b' is never defined, so it is always false"]
    assert names == ["c", "-c", "t_cause_0", "-t_cause_0"]
    assert value == pytest.approx(0.5 * 0.4, abs=1e-12)


@pytest.mark.parametrize("model, expected", [
    ('a.\nt <- P(0.5)\n  if "c.\nb.', [unclosed(3, 't <- P(0.5) if "c.'), NO_TARGET]),
    ('a. "\nb. c.', [unclosed(1, '" b.'), NO_TARGET]),
    ('a. u "x" "y. v.\nb.', [unclosed(1, 'u "x" "y.'), NO_TARGET]),
    ('t <- source("/t\n", Number). b.', [unclosed(1, 't <- source("/t ", Number).'), NO_TARGET]),
], ids=["statement over two lines", "quote alone", "after a closed pair", "quote across lines"])
def test_an_unclosed_quote_is_named_by_its_line(model, expected):
    assert compile_warnings(model)[1] == expected


# --- a source statement whose kind word does not fit ----------------------------------------------

@pytest.mark.parametrize("statement, reason", [
    ('b <- source("/b", Probabilty).', f"unknown source kind 'Probabilty' ({KINDS})"),
    ('b <- source("/b", probability).', f"unknown source kind 'probability' ({KINDS})"),
    ('b <- source("/b", Bool).', f"unknown source kind 'Bool' ({KINDS})"),
    ('{b, c} <- source("/b", categorical).', f"unknown source kind 'categorical' ({KINDS})"),
    ('{b, c} <- source("/b", Probability).', "categories in braces take the kind Categorical, not Probability"),
    ('b <- source("/b", Categorical).', "the kind Categorical takes its categories in braces, such as {sunny, rainy}"),
], ids=["misspelt", "lower case", "abridged", "categorical in lower case", "categories of another kind",
        "an atom of the kind Categorical"])
def test_a_source_of_a_kind_the_statement_cannot_take_is_warned_naming_it_and_dropped(capfd, statement, reason):
    # Dropped as any statement that no form reads: no leaf, and the rule that reads b never holds.
    model = statement + '\nt <- P(0.5).\nt if b.\nt -> target("/t").'
    q, texts = compile_warnings(model, semiring="LogProb")
    assert texts == [f"line 1: {reason}, ignored: {statement}", "line 3: 'b' is never defined, so it is always false"]
    assert q.get_names() == ["t_cause_0", "-t_cause_0"]
    assert q.get_reactive_circuit().full_update()["/t"] == pytest.approx([0.5], abs=1e-12)
    capfd.readouterr()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        Q.compile(model, verbose=True)
    assert f"line 1: {reason}, ignored: {statement}\n" in capfd.readouterr().out
