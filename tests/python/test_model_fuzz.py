"""A seeded corpus of mistaken model texts: valid models mutated with fragments of answer-set
programs, dropped full stops, keywords in rule bodies, stray quotes, deletions and swapped lines,
and a second one whose sources and categories have variables or whose categorical sources have
empty category names. Every text compiles (warned or not) or is refused with a RuntimeError; none
stops with PanicException, and a compiled model updates."""
import random
import re
import warnings

import quorl

SEED = 26
TEXTS = 4000
SEMIRINGS = ["LogProb", "MaxProduct", "Fuzzy", "Boolean", "ProbGradient"]


GROUND_MODELS = [
    """burglary <- source("/s/burglary", Probability).
earthquake <- source("/s/quake", Probability).
alarm <- P(0.9) if burglary.
alarm <- P(0.2) if earthquake and not burglary.
alarm -> target("/alarm").
""",
    """smoke(kitchen) <- source("/smoke", Probability).
temp(kitchen) <- source("/temp", Number).
door <- source("/door", Boolean).
{sunny, rainy, foggy} <- source("/weather", Categorical).
room(kitchen).
hot(kitchen) if room(kitchen) and smoke(kitchen).
fire(kitchen) <- P(0.7) if hot(kitchen) and temp(kitchen) > 50.0.
alarm <- P(0.9) if fire(kitchen), rainy.
alarm if door and not sunny.   # a comment
alarm -> target("/alarm").
""",
    """t(kitchen) <- source("/t", Density).
h(kitchen) <- source("/h", Number).
cold if t(kitchen) < -1.5.
warm if t(kitchen) > 20 and not cold.
wet if h(kitchen) > 0.8.
mould <- P(0.4) if warm and wet.
mould <- P(0.05).
mould -> target("/mould").
""",
    """a <- source("/a", Probability).
b <- P(0.5).
c if a and not b.
d <- P(0.25) if c, not a.
d if b.
d -> target("/d").
""",
]
VARIABLE_MODELS = [
    """person(a). person(b). friend(a, b).
stress(X) <- P(0.3) if person(X).
smokes(X) if stress(X).
influences(X, Y) <- P(0.2) if friend(X, Y).
smokes(Y) if friend(X, Y) and influences(X, Y) and smokes(X).
smokes(b) -> target("/smokes_b").
""",
    """smoke(kitchen) <- source("/smoke", Probability).
temp(kitchen) <- source("/temp", Number).
room(kitchen).
fire(X) <- P(0.7) if room(X) and smoke(X) and temp(X) > 50.0.
fire(kitchen) -> target("/fire").
""",
]

# Pieces of answer-set programs and of other languages, and of this one in the wrong place.
FRAGMENTS = [":-", "::", "{", "}", ";", "#const n=1.", "|", "0.5::", "not", "_", "1..3", "@f", "%", '"', "(", ")",
             ",", ".", "->", "<-", "P(", "P(1.5)", "P(-0.2)", "P(0.5)", "P(1)", " if ", " and ", "target",
             'target("/x")', 'source("/y", Probability)', "\t", "é", "T", "not not", " > 5", " < ", "0", "007", "..",
             "#", "\n", "Categorical", "{a, b}", " :- not ", "1 { a ; b } 1", "#show a/1.", ". .", "&", "$", "\\",
             "'", "a(", "f(_)", " or ", "\u00a0", "\r", "s(a b)", "x.5", "1e21"]
VARIABLE_FRAGMENTS = ["X", "f(X)", "(Y)", ", Z"]
KEYWORDS = [" if ", " and ", " not ", " target ", " source ", " if x ", " and and ", ", ", " <- P(0.5) ", " P(0.3) "]
CHARACTERS = 'az0 .,"()_-<>{}#\n'
PROBABILITIES = ["1.5", "1.0", "0.0", "-0.2", "2", ".5", "1.0000000000000002", "0.5e-1", "x"]


def mutate(rng, text):
    kind = rng.randrange(8)
    at = rng.randrange(len(text) + 1)
    if kind == 0:  # a fragment anywhere
        return text[:at] + rng.choice(FRAGMENTS + VARIABLE_FRAGMENTS) + text[at:]
    if kind == 1:  # a full stop dropped
        stops = [k for k, c in enumerate(text) if c == "." and not text[k + 1:k + 2].isdigit()]
        if stops:
            k = rng.choice(stops)
            return text[:k] + text[k + 1:]
        return text
    if kind == 2:  # a keyword in a rule body, or anywhere
        bodies = [m.end() for m in re.finditer(r" if ", text)]
        if bodies and rng.random() < 0.7:
            start = rng.choice(bodies)
            end = text.find(".", start)
            at = rng.randrange(start, (end if end >= 0 else len(text)) + 1)
        return text[:at] + rng.choice(KEYWORDS) + text[at:]
    if kind == 3:  # a stray quote
        return text[:at] + '"' + text[at:]
    if kind == 4:  # a span deleted
        return text[:at] + text[at + rng.randrange(1, 12):]
    if kind == 5:  # a character replaced
        return text[:at] + rng.choice(CHARACTERS) + text[at + 1:]
    if kind == 6:  # a probability that is none
        return re.sub(r"P\(0\.\d+\)", lambda m: f"P({rng.choice(PROBABILITIES)})", text, count=1)
    lines = text.split("\n")  # two lines swapped
    i, j = rng.randrange(len(lines)), rng.randrange(len(lines))
    lines[i], lines[j] = lines[j], lines[i]
    return "\n".join(lines)


def corpus():
    rng = random.Random(SEED)
    models = GROUND_MODELS + VARIABLE_MODELS
    texts = []
    while len(texts) < TEXTS:
        text = rng.choice(models)
        for _ in range(rng.randrange(1, 4)):
            text = mutate(rng, text)
        texts.append((text, rng.choice(SEMIRINGS)))
    return texts


def outcome(text, semiring):
    """What compiling `text` gives: "compiled" (with no warning), "warned" or "refused"; any other
    exception is raised."""
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        try:
            q = quorl.Quorl.compile(text, semiring=semiring)
        except RuntimeError:
            return "refused"
    assert all(warning.category is UserWarning for warning in caught), [w.category for w in caught]
    q.get_reactive_circuit().full_update()
    return "warned" if caught else "compiled"


def outcome_counts(texts):
    """How many of the (text, semiring) pairs give each outcome; checks that none raises."""
    counts = {"compiled": 0, "warned": 0, "refused": 0}
    failures = []
    for text, semiring in texts:
        try:
            counts[outcome(text, semiring)] += 1
        except BaseException as failure:  # PanicException derives from BaseException
            failures.append((text, semiring, f"{type(failure).__name__}: {failure}"))
    assert failures == [], f"{len(failures)} texts failed, the first: {failures[:3]}"
    return counts


def test_every_mutated_model_compiles_warns_or_is_refused():
    counts = outcome_counts(corpus())
    # The corpus reaches every outcome.
    assert min(counts.values()) > 50, counts


# --- declarations with variables or without names -----------------------------------------------

DECLARATION_SEED = 34
DECLARATION_TEXTS = 800
VARIABLE_ARGUMENTS = ["X", "Room", "X, Y", "k, Y", "X, X"]
EMPTY_CATEGORIES = ["{ , }", "{ }", "{,}", "{ , , }", "{ ,\t}", "{}", "{, a}", "{a, , b}"]
SOURCE_DECLARATION = re.compile(r"^(\w+)(\([^)]*\))?( <- source\()", re.M)
CATEGORIES = re.compile(r"\{[^}]*\}(?= <- source\()")


def declared_wrongly(rng, text):
    """`text` with a source's atom given variables, a categorical source given a category with
    variables, or a categorical source's categories emptied (one is added where the text has none)."""
    sources = list(SOURCE_DECLARATION.finditer(text))
    categories = list(CATEGORIES.finditer(text))
    kind = rng.randrange(3)
    if kind == 0 and sources:
        m = rng.choice(sources)
        return text[:m.start()] + f"{m.group(1)}({rng.choice(VARIABLE_ARGUMENTS)})" + m.group(3) + text[m.end():]
    if kind == 1:
        category = f"c({rng.choice(VARIABLE_ARGUMENTS)})"
        if not categories:
            return "{" + category + ', d} <- source("/c", Categorical).\n' + text
        m = rng.choice(categories)
        return text[:m.start()] + "{" + category + ", " + m.group(0)[1:] + text[m.end():]
    empty = rng.choice(EMPTY_CATEGORIES)
    if not categories:
        return empty + ' <- source("/e", Categorical).\n' + text
    m = rng.choice(categories)
    return text[:m.start()] + empty + text[m.end():]


def declaration_corpus():
    rng = random.Random(DECLARATION_SEED)
    models = GROUND_MODELS + VARIABLE_MODELS
    texts = []
    while len(texts) < DECLARATION_TEXTS:
        text = declared_wrongly(rng, rng.choice(models))
        for _ in range(rng.randrange(3)):  # sometimes mutated further
            text = mutate(rng, text)
        texts.append((text, rng.choice(SEMIRINGS)))
    return texts


def test_every_source_or_category_declared_wrongly_is_refused_or_warned():
    # A source or category with a variable stopped with PanicException, "unsafe variables in:
    # #count{...}", and a categorical source without categories made every target read 0.
    counts = outcome_counts(declaration_corpus())
    assert counts["refused"] > 200 and counts["warned"] > 100, counts
