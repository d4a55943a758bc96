"""Mistakes a model can hold are named, never turned into a number. Names that nothing defines, a
missing or a second target and comparisons that nothing feeds are warned; two sources on one
topic, an atom declared as a source twice, a target with a variable and model atoms named as the
compiler's own are refused with their lines; loops through negation are refused in every
semiring. Sources are told apart by name and arity, and a source that a rule also derives holds
when either makes it hold."""
import time
import warnings

import pytest

import quorl
from runtime_support import NO_TARGET, SEMIRINGS, thread_ids, wait_until, world_value

Q = quorl.Quorl


def compile_warnings(model, **arguments):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        q = Q.compile(model, **arguments)
    assert all(warning.category is UserWarning for warning in caught)
    return q, [str(warning.message) for warning in caught]


def never_defined(line, atom):
    return f"line {line}: '{atom}' is never defined, so it is always false"


def cause(semiring, p):
    """A rule's probability as its cause's world weight: under Boolean a cause of p > 0 always fires."""
    return 1.0 if semiring == "Boolean" and p > 0.0 else p


def feed(q, values):
    """Sets source leaves and their twins to the given probabilities, as a writer does."""
    rc = q.get_reactive_circuit()
    names = q.get_names()
    for name, p in values.items():
        rc.update_leaf(names.index(name), [p], 1.0)
        rc.update_leaf(names.index("-" + name), [1.0 - p], 1.0)
    return rc


# --- warnings --------------------------------------------------------------------------------

@pytest.mark.parametrize("model, expected", [
    ('burglary <- source("/b", Probability). alarm <- P(0.9) if brglary. alarm -> target("/alarm").',
     [never_defined(1, "brglary")]),
    # Only room/1 exists.
    ('room(k).\nt if room(k, x).\nt -> target("/t").', [never_defined(2, "room(k, x)")]),
    ('room(k).\nhot(X) if room(X) and not dry(X) and dry(X).\nhot(k) -> target("/h").', [never_defined(2, "dry(X)")]),
    ("a.\nb -> target(\"/b\").", [never_defined(2, "b")]),
    ('s <- source("/s", Probability). t if s. t if s(k).\nt -> target("/t").', [never_defined(1, "s(k)")]),
    ('s <- source("/s", Probability). t if s.', [NO_TARGET]),
    ('a.\na -> target("/a").\nb. b -> target("/b").',
     ["line 3: only the first target statement is compiled, so the target 'b' on '/b' is ignored"]),
    ('b <- source("/b", Probability).\nt if b > 0.5.\nt -> target("/t").',
     ["line 2: the comparison 'b > 0.5' is never true: 'b' is a Probability source, and only Number and Density "
      "sources are compared"]),
    ('{c(a), c(b)} <- source("/c", Categorical).\nt(X) if c(X) < 1.\nt(a) -> target("/t").',
     ["line 2: the comparison 'c(X) < 1' is never true: 'c(X)' is a Categorical source, and only Number and Density "
      "sources are compared"]),
    ('t if x(k) > 5.\nt if x(k) > 5 and z.\nt -> target("/t").',
     ["line 1: the comparison 'x(k) > 5' is never true: no Number or Density source feeds 'x(k)'",
      "line 2: 'z' is never defined, so it is always false",
      "line 2: the comparison 'x(k) > 5' is never true: no Number or Density source feeds 'x(k)'"]),
    ('x(a) <- source("/x", Number).\nt if x(b) > 5.\nt -> target("/t").',
     ["line 2: the comparison 'x(b) > 5' is never true: no Number or Density source feeds 'x(b)'"]),
    # A number source is read only through comparisons: the atom itself read 0.0 without a word.
    ('temp(k) <- source("/t", Number).\nt if temp(k).\nt -> target("/t").',
     ["line 2: 'temp(k)' is a Number source, which only comparisons read, so it is always false"]),
], ids=["typo", "wrong arity", "once per statement", "target", "source of another arity", "no target",
        "second target", "comparison on a probability source", "comparison on categories",
        "comparison on no source", "comparison on another atom of a number source", "number source as an atom"])
def test_what_a_model_never_defines_is_warned(model, expected):
    assert compile_warnings(model)[1] == expected


def test_a_warned_model_compiles_as_without_the_warning():
    # brglary is always false: the alarm reads 0.0 whatever burglary is.
    q, texts = compile_warnings('burglary <- source("/b", Probability). alarm <- P(0.9) if brglary. '
                                'alarm <- P(0.5) if burglary. alarm -> target("/alarm").', semiring="LogProb")
    assert texts == [never_defined(1, "brglary")]
    rc = feed(q, {"burglary": 0.4})
    assert rc.full_update()["/alarm"] == pytest.approx([0.5 * 0.4], abs=1e-12)


@pytest.mark.parametrize("model", [
    'burglary <- source("/b", Probability). quake <- source("/q", Boolean). alarm <- P(0.9) if burglary. '
    'alarm <- P(0.2) if quake. alarm -> target("/alarm").',
    'temp(kitchen) <- source("/t", Number). smoke(kitchen) <- source("/s", Density). room(kitchen). '
    'fire(X) <- P(0.7) if room(X) and temp(X) > 50.0 and smoke(X) < 0.5. fire(kitchen) -> target("/f").',
    '{sunny, rainy} <- source("/w", Categorical). wet if rainy. dry <- P(0.8) if sunny and not wet. '
    'dry -> target("/dry").',
    'n(a). n(b). reach(X) if n(X). both if reach(a) and reach(b). both -> target("/both").',
])
def test_a_model_that_defines_every_name_it_uses_warns_nothing(model):
    for semiring in SEMIRINGS:
        assert compile_warnings(model, semiring=semiring)[1] == []


# --- refusals --------------------------------------------------------------------------------

def generated(first, first_line, second, second_line, name):
    return (f"Atoms '{first}' (line {first_line}) and '{second}' (line {second_line}) both get the generated name "
            f"'{name}'; rename one of them")


def source_variable(line, atom):
    return f"line {line}: the source '{atom}' has a variable; declare one source per ground atom"


@pytest.mark.parametrize("model, message", [
    # Read 0.3 where 0.18 is right.
    ('f <- P(0.3).\nf_cause_0 <- P(0.6).\ng if f and f_cause_0.\ng -> target("/g").',
     generated("f", 1, "f_cause_0", 2, "f_cause_0")),
    # Read 0.0 where 0.2 is right.
    ('n0 <- source("/n", Number).\nn0_gt_5 <- P(0.2).\nt if n0 > 5.0 and n0_gt_5.\nt -> target("/t").',
     generated("n0", 3, "n0_gt_5", 2, "n0_gt_5")),
    ('n(k).\nfire(X) <- P(0.7) if n(X).\nt if fire_cause_0(k).\nt -> target("/t").',
     generated("fire(X)", 2, "fire_cause_0(k)", 3, "fire_cause_0")),
    ('a <- source("/s", Probability).\nb <- source("/s", Boolean).\nt if a and b.\nt -> target("/t").',
     "Sources 'a' (line 1) and 'b' (line 2) both read the topic '/s'; give each source its own topic"),
    ('{x, y} <- source("/w", Categorical).\n{z} <- source("/w", Categorical).\nt if x and z.\nt -> target("/t").',
     "Sources '{x, y}' (line 1) and '{z}' (line 2) both read the topic '/w'; give each source its own topic"),
    ('a <- source("/a", Probability).\nt if a.\na <- source("/b", Probability).\nt -> target("/t").',
     "Atom 'a' is declared as a source twice (lines 1 and 3); declare it once"),
    ('{a, b} <- source("/c", Categorical).\na <- source("/a", Probability).\nt if a.\nt -> target("/t").',
     "Atom 'a' is declared as a source twice (lines 1 and 2); declare it once"),
    # A grounding PanicException before.
    ('f(k).\nf(X) -> target("/t").', "line 2: the target 'f(X)' has a variable; a target is one ground atom"),
    # A grounding PanicException "unsafe variables in: #count{0:smoke(R):}" before.
    ('room(k). room(h).\nsmoke(R) <- source("/smoke", Probability).\nfire(R) <- P(0.5) if room(R) and smoke(R).\n'
     'fire(k) -> target("/t").', source_variable(2, "smoke(R)")),
    # Compiled before to 0.5, the leaf smoke(R) reaching no clause.
    ('room(k). room(h).\nsmoke(R) <- source("/smoke", Probability).\nfire(R) <- P(0.5) if room(R).\n'
     'fire(k) -> target("/t").', source_variable(2, "smoke(R)")),
    ('door(D) <- source("/d", Boolean).\nt if door(a).\nt -> target("/t").', source_variable(1, "door(D)")),
    # A grounding PanicException before.
    ('{w(X), v} <- source("/w", Categorical).\nt if v.\nt -> target("/t").', source_variable(1, "w(X)")),
    ('room(k).\ntemp(R) <- source("/temp", Number).\nt if room(R) and temp(R) > 50.0.\nt -> target("/t").',
     source_variable(2, "temp(R)")),
    # Dropped before without a word.
    ('temp(R) <- source("/temp", Density).\nt <- P(0.5).\nt -> target("/t").', source_variable(1, "temp(R)")),
], ids=["a cause's name", "a comparison's name", "a cause of a head with variables", "two sources on one topic",
        "two categorical sources on one topic", "one atom declared twice", "a source and a category",
        "a target with a variable", "a probability source with a variable", "a source with a variable no rule reads",
        "a boolean source with a variable", "a category with a variable", "a number source with a variable",
        "a density source with a variable"])
def test_mistakes_that_would_give_a_wrong_number_are_refused_with_their_lines(model, message):
    Q.compile('r <- source("/r", Probability). r -> target("/r").')  # the module's own threads start first
    before = thread_ids()
    for semiring in SEMIRINGS:
        with pytest.raises(RuntimeError) as refused:
            Q.compile(model, semiring=semiring)
        assert type(refused.value) is RuntimeError and refused.value.args == (message,)
    wait_until(lambda: thread_ids() <= before, "a refused compile left a thread running")


def loop_refusal(atoms):
    return (f"Negation that is not stratified: a loop through 'not' joins the atoms {atoms}, so an assignment of the "
            "sources, categories and rule causes may have no stable model or several")


# Each read a number before: 0.0, 0.0, 0.3 with s = 0.3, and 1.0.
@pytest.mark.parametrize("model, atoms", [
    ('s <- source("/s", Probability). p if not p and s. t if s. t -> target("/t").', "p"),
    ('p if not p. t <- P(0.5). t -> target("/t").', "p"),
    ('s <- source("/s", Probability). a if not b. b if not a. t if a and s. t -> target("/t").', "a, b"),
    ('a if not b. b if not a. a -> target("/t").', "a, b"),
    ('c <- P(0.5). a if not b and c. b if d. d if not a. t if a. t -> target("/t").', "a, b, d"),
], ids=["a world without a stable model", "no world with a stable model", "two stable models in every world",
        "the target in the loop", "a longer loop"])
@pytest.mark.parametrize("semiring", SEMIRINGS)
def test_every_loop_through_negation_is_refused(semiring, model, atoms):
    with pytest.raises(RuntimeError) as refused:
        Q.compile(model, semiring=semiring)
    assert type(refused.value) is RuntimeError and refused.value.args == (loop_refusal(atoms),)


def long_loop(atoms):
    """A loop through "not" of `atoms` atoms: z0 if s and not z{atoms - 1}, and z{k} if z{k - 1}."""
    return (f's <- source("/s", Probability).\nz0 if s and not z{atoms - 1}.\n' +
            "".join(f"z{k} if z{k - 1}.\n" for k in range(1, atoms)) + 'z0 -> target("/t").')


def refusal_time(model):
    started = time.perf_counter()
    with pytest.raises(RuntimeError) as refused:
        Q.compile(model)
    return time.perf_counter() - started, refused.value.args


def test_a_long_loop_is_refused_in_time_linear_in_its_length_naming_a_few_of_its_atoms():
    # Before: 0.56 s at 20,000 atoms, 2.9 s at 40,000 and 24 s at 100,000, with a message naming
    # every atom (800 KB at 100,000), as each atom was sought among those already named.
    fastest = {}
    for atoms in (10_000, 40_000):
        model = long_loop(atoms)
        runs = [refusal_time(model) for _ in range(2)]
        fastest[atoms] = min(seconds for seconds, _ in runs)
        # In loop order from the head of the "not": z0, z{atoms - 1}, ..., z1.
        assert runs[0][1] == (loop_refusal(f"z0, z{atoms - 1}, \u2026 z1 ({atoms:,} atoms)"),)
    # Four times the atoms take about four times as long (twice that bound leaves room for noise);
    # the quadratic search took sixteen times as long.
    assert fastest[40_000] < 8 * fastest[10_000], fastest


# --- sources by name and arity ---------------------------------------------------------------

# The 0-ary source s and the derived s/1 share a name: s(X) guards g's cause. A grounding
# PanicException "unsafe variables" before.
GUARDED = ('node(k). s <- source("/s", Probability). s(X) if node(X) and s. g(X) <- P(0.7) if s(X). '
           'g(k) -> target("/t").')


@pytest.mark.parametrize("semiring", SEMIRINGS)
def test_a_guard_keeps_an_atom_that_shares_only_its_name_with_a_source(semiring):
    q = Q.compile(GUARDED, semiring=semiring)
    assert q.get_names() == ["s", "-s", "g_cause_0(k)", "-g_cause_0(k)"]
    rc = feed(q, {"s": 0.4})
    # Worlds of s and g's cause: g(k) holds where both do; 0.4 * 0.7 = 0.28 under LogProb.
    expected = world_value(semiring, {"s": 0.4, "cause": cause(semiring, 0.7)}, lambda s, fired: s and fired)
    assert rc.full_update()["/t"][0] == pytest.approx(expected, abs=1e-12)


# --- a source that a rule also derives -------------------------------------------------------

OR_RULE = 's <- source("/s", Probability). s <- P(0.5). t if s. t -> target("/t").'


@pytest.mark.parametrize("semiring", SEMIRINGS)
@pytest.mark.parametrize("target, holds", [
    ("t if s. t -> target(\"/t\").", lambda s, fired: s or fired),
    ("s -> target(\"/t\").", lambda s, fired: s or fired),
    ("t if not s. t -> target(\"/t\").", lambda s, fired: not (s or fired)),
], ids=["a rule reads s", "s is the target", "a rule reads not s"])
def test_a_source_and_a_rule_are_independent_ways_for_an_atom_to_hold(semiring, target, holds):
    # 0.2 before, with worlds whose weights summed to 0.6; ProbLog gives 1 - 0.8 * 0.5 = 0.6.
    q = Q.compile('s <- source("/s", Probability). s <- P(0.5). ' + target, semiring=semiring)
    assert q.get_names() == ["s", "-s", "s_cause_0", "-s_cause_0"]
    assert q.get_parameter_groups() == {"s#0": ["s_cause_0"]}
    writer = q.make_writer("/s")
    assert type(writer) is quorl.ProbabilityWriter
    writer.write([0.2], None)
    rc = q.get_reactive_circuit()
    expected = world_value(semiring, {"s": 0.2, "cause": cause(semiring, 0.5)}, holds)
    wait_until(lambda: rc.full_update()["/t"][0] == pytest.approx(expected, abs=1e-12),
               f"the target never read {expected}")


def test_the_gradient_of_a_source_that_a_rule_also_derives():
    q = Q.compile(OR_RULE, semiring="ProbGradient")
    rc = feed(q, {"s": 0.2})
    result = rc.full_gradient_update()["/t"]
    assert result["probability"] == pytest.approx(0.6, abs=1e-12)
    # t = s c + s (-c) + (-s) c over the leaves: by s, c + (-c) = 1; by -s, c = 0.5; by c, s + (-s) = 1.
    gradients = result["gradients"]
    assert [gradients[name] for name in ["s", "-s", "s_cause_0", "-s_cause_0"]] == pytest.approx([1.0, 0.5, 1.0, 0.2])
    # dP/ds = 1 - 0.5: the leaf's partial less its twin's.
    assert q.source_gradients(gradients, "/s") == {"s": pytest.approx(0.5, abs=1e-12)}


@pytest.mark.parametrize("semiring", SEMIRINGS)
def test_a_category_that_a_rule_also_derives(semiring):
    q = Q.compile('{a, b} <- source("/c", Categorical). a <- P(0.5). t if a. t -> target("/t").',
                  semiring=semiring)
    rc = q.get_reactive_circuit()
    for name, p in {"a": 0.3, "b": 0.7}.items():
        rc.update_leaf(q.get_names().index(name), [p], 1.0)
    # Worlds of the category (a: 0.3, else b) and the rule's cause: t holds with a or the cause.
    expected = world_value(semiring, {"a": 0.3, "cause": cause(semiring, 0.5)}, lambda a, fired: a or fired)
    assert rc.full_update()["/t"][0] == pytest.approx(expected, abs=1e-12)
