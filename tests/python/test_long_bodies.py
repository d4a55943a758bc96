"""Rules with long bodies: the solver grounds them as chains of short rules, which give the values
of the rules as written (checked against an enumeration of the possible worlds), and a body too
large to chain is refused with a RuntimeError naming its rule."""
import itertools
import math

import pytest

import quorl

Q = quorl.Quorl


def conjunction(literals):
    return " and ".join(literals)


def facts(prefix, count):
    return "".join(f"{prefix}{k}. " for k in range(count))


def feed(q, rc, name, p):
    names = q.get_names()
    rc.update_leaf(names.index(name), [p], 1.0)
    rc.update_leaf(names.index("-" + name), [1.0 - p], 1.0)


def probability(atoms, holds):
    """The probability that `holds` is true over the worlds of independent atoms {name: p}."""
    return sum(math.prod(p if true else 1.0 - p for p, true in zip(atoms.values(), truth))
               for truth in itertools.product([True, False], repeat=len(atoms)) if holds(*truth))


ELEMENTS = [f"e{k}" for k in range(100)]
SOURCES = 's1 <- source("/s1", Probability). s2 <- source("/s2", Probability). '

# (model, the atoms the leaves feed, and when the target holds over them)
CASES = {
    "8000 facts": (facts("a", 8000) + f"t <- P(0.5) if {conjunction(f'a{k}' for k in range(8000))}. "
                   't -> target("/t").', {"t_cause_0": 0.5}, lambda c: c),
    "sources and negation": (facts("e", 100) + SOURCES + f"t if {conjunction(ELEMENTS)} and s1 and not s2. "
                             't -> target("/t").', {"s1": 0.3, "s2": 0.6}, lambda s1, s2: s1 and not s2),
    "a literal that never holds": (facts("e", 99) + SOURCES + f"t if s1 and {conjunction(ELEMENTS)}. "
                                   't if s2. t -> target("/t").', {"s1": 0.3, "s2": 0.6}, lambda s1, s2: s2),
    "variables": (facts("e", 100) + "room(r0). room(r1). off(r1). " + SOURCES +
                  f"h(X) <- P(0.7) if room(X) and {conjunction(ELEMENTS)} and not off(X). "
                  "t if h(r0) and s1. t if h(r1). t -> target(\"/t\").",
                  {"h_cause_0(r0)": 0.7, "s1": 0.3}, lambda c, s1: c and s1),
}


@pytest.mark.parametrize("name", list(CASES))
def test_a_long_body_gives_the_value_of_the_rule_as_written(name):
    model, atoms, holds = CASES[name]
    if name == "a literal that never holds":
        with pytest.warns(UserWarning, match="^line 1: 'e99' is never defined, so it is always false$"):
            q = Q.compile(model)
    else:
        q = Q.compile(model)
    rc = q.get_reactive_circuit()
    for atom, p in atoms.items():
        if atom in ("s1", "s2"):  # the causes hold their rules' probabilities
            feed(q, rc, atom, p)
    expected = probability(atoms, holds)
    assert rc.full_update()["/t"] == pytest.approx([expected], abs=1e-12)
    assert not any("quorl'" in leaf for leaf in q.get_names())


def test_a_body_too_large_to_chain_is_refused_naming_its_rule():
    # 2,600 literals, each with a variable of its own: 6,760,000 literals times variables.
    body = conjunction(f"p{k}(X{k})" for k in range(2600))
    with pytest.raises(RuntimeError) as caught:
        Q.compile(f"t if {body}. t -> target(\"/t\").\n" + "".join(f"p{k}(a). " for k in range(2600)))
    assert type(caught.value) is RuntimeError
    assert str(caught.value) == (
        f'line 1: the body of the rule "{("t if " + body)[:80]}..." is too large to ground: 2600 literals with 2600 '
        "variables, where a body of more than 32 literals may hold at most 6400000 literals times variables")
    # The next compile works as usual.
    assert Q.compile('a <- source("/a", Probability). t if a. t -> target("/t").').get_names() == ["a", "-a"]
