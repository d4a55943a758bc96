"""Side-by-side benchmark against ProbLog and PySDD, in one Python process.

Run by `make bench-peers`. Started with any Python 3.11, it makes its own virtual environment
(build/peers-venv) with ProbLog and PySDD from the package index, and runs itself again there
with the quorl module that `make build` put under build/cpp. The peers never become dependencies
of the package.

Every model is compiled on every side from its text: quorl through `Quorl.compile`, ProbLog with
its SDD and d-DNNF compilers, and PySDD's weighted model counter on the SDD that ProbLog builds.
The one exception is the circuit of 10^4 small targets, which quorl builds through
`quorl.ReactiveCircuit` (see measure_many_targets); `--many-targets` runs it alone.
Before anything is timed, every side must give the same target value (within 1e-9) for seeded
weights. Times are taken round by round, every side once per round, and each ratio is formed
within its round (side / quorl), so slow drifts of the machine cancel.
"""

import gc
import os
import random
import statistics
import subprocess
import sys
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
VENV = os.path.join(ROOT, "build", "peers-venv")
MODULE_DIR = os.path.join(ROOT, "build", "cpp", "src", "python_api")
PEERS = ["problog==2.3.0", "pysdd==1.0.6"]
TOLERANCE = 1e-9
SEED = 14
SWITCH_INTERVAL = 1e-4  # seconds, while a Python writer thread streams


def ensure_environment():
    """Make the peers' environment once and run this script inside it."""
    python = os.path.join(VENV, "bin", "python")
    if os.environ.get("QUORL_PEERS_INNER") == "1":
        return
    if not os.path.exists(python):
        subprocess.run([sys.executable, "-m", "venv", VENV], check=True)
    probe = subprocess.run([python, "-c", "import problog, pysdd"], capture_output=True)
    if probe.returncode != 0:
        subprocess.run([python, "-m", "pip", "install", "--quiet", *PEERS], check=True)
    env = dict(os.environ, QUORL_PEERS_INNER="1",
               PYTHONPATH=os.pathsep.join(filter(None, [MODULE_DIR, os.environ.get("PYTHONPATH")])))
    os.execve(python, [python, os.path.abspath(__file__), *sys.argv[1:]], env)


# --- Workloads: each model in quorl's language and, written by hand, in ProbLog's. -------------

class Workload:
    """A model on both sides. `binary` lists (quorl atom, ProbLog atom) of the sources whose
    leaf and twin carry p and 1 - p; `categories` the quorl and ProbLog names of one categorical
    source, in order; `lanes` and `gradient` say which extra metrics run on it."""

    def __init__(self, name, quorl_text, problog_text, query, binary, categories=(), lanes=False,
                 gradient=False):
        self.name, self.quorl_text, self.problog_text, self.query = name, quorl_text, problog_text, query
        self.binary, self.categories, self.lanes, self.gradient = binary, list(categories), lanes, gradient


def alarm():
    quorl_text = """
burglary <- source("/s/burglary", Probability).
earthquake <- source("/s/quake", Probability).
alarm <- P(0.9) if burglary.
alarm <- P(0.2) if earthquake.
alarm -> target("/alarm").
"""
    problog_text = """
0.5::burglary. 0.5::earthquake.
0.9::alarm :- burglary.
0.2::alarm :- earthquake.
query(alarm).
"""
    return Workload("alarm", quorl_text, problog_text, "alarm",
                    [("burglary", "burglary"), ("earthquake", "earthquake")], lanes=True, gradient=True)


def smokers(n):
    person = lambda i: f"p{(i - 1) % n + 1}"
    friends = []
    for i in range(1, n + 1):
        friends.append((person(i), person(i + 1)))
        if i % 2 == 0:
            friends.append((person(i), person(i + 2)))
    quorl_text = "".join(f'stress({person(i)}) <- source("/s/stress/{person(i)}", Probability).\n'
                         for i in range(1, n + 1))
    quorl_text += "".join(f"friend({a}, {b}).\n" for a, b in friends)
    quorl_text += ("influences(Y, X) <- P(0.2) if friend(X, Y).\n"
                   "smokes(X) if stress(X).\n"
                   "smokes(X) if friend(X, Y) and influences(Y, X) and smokes(Y).\n"
                   'smokes(p1) -> target("/smokes").\n')
    problog_text = "".join(f"0.5::stress({person(i)}).\n" for i in range(1, n + 1))
    problog_text += "".join(f"friend({a}, {b}).\n" for a, b in friends)
    problog_text += ("0.2::influences(Y, X) :- friend(X, Y).\n"
                     "smokes(X) :- stress(X).\n"
                     "smokes(X) :- friend(X, Y), influences(Y, X), smokes(Y).\n"
                     "query(smokes(p1)).\n")
    binary = [(f"stress({person(i)})",) * 2 for i in range(1, n + 1)]
    return Workload(f"smokers{n}", quorl_text, problog_text, "smokes(p1)", binary,
                    lanes=n == 4, gradient=n == 4)


def fusion(k):
    # A density comparison is one leaf pair in quorl; in ProbLog it is a probabilistic fact for
    # the comparison atom, with the probability that the density gives the comparison.
    weather = ["sunny", "foggy", "rainy", "windy"]
    quorl_text = '{sunny, foggy, rainy, windy} <- source("/s/weather", Categorical).\n'
    problog_text = "0.25::sunny; 0.25::foggy; 0.25::rainy; 0.25::windy.\n"
    binary = []
    for r in range(1, k + 1):
        room = f"r{r}"
        quorl_text += (f"room({room}).\n"
                       f'smoke({room}) <- source("/s/smoke/{room}", Probability).\n'
                       f'temp({room}) <- source("/s/temp/{room}", Density).\n')
        problog_text += f"room({room}).\n0.5::smoke({room}).\n0.5::temp_gt_50({room}).\n"
        binary += [(f"smoke({room})", f"smoke({room})"), (f"temp_{room}_gt_50", f"temp_gt_50({room})")]
    quorl_text += ("fire(R) <- P(0.7) if room(R) and smoke(R) and temp(R) > 50.0.\n"
                   "fire(R) <- P(0.2) if room(R) and smoke(R) and sunny.\n"
                   "alarm if room(R) and fire(R).\n"
                   "alarm <- P(0.05) if foggy.\n"
                   'alarm -> target("/alarm").\n')
    problog_text += ("0.7::fire(R) :- room(R), smoke(R), temp_gt_50(R).\n"
                     "0.2::fire(R) :- room(R), smoke(R), sunny.\n"
                     "alarm :- room(R), fire(R).\n"
                     "0.05::alarm :- foggy.\n"
                     "query(alarm).\n")
    return Workload(f"fusion{k}", quorl_text, problog_text, "alarm", binary, (weather, weather))


def workloads():
    return [alarm(), smokers(4), smokers(5), smokers(6), fusion(2), fusion(3)]


def seeded_weights(workload, rng):
    """Seeded probabilities: one per binary source, a distribution for the categories."""
    binary = [rng.uniform(0.05, 0.95) for _ in workload.binary]
    raw = [rng.uniform(0.1, 1.0) for _ in workload.categories[0]] if workload.categories else []
    return binary, [x / sum(raw) for x in raw]


def changed(p):
    """A second value for a leaf, far enough from p to count as a change."""
    return p + 0.2 if p < 0.5 else p - 0.2


# --- The sides. ---------------------------------------------------------------------------------

class QuorlSide:
    """The compiled model and its reactive circuit; a leaf pair is fed with update_leaf."""

    def __init__(self, workload, value_size=1, semiring=None):
        import quorl
        self.q = quorl.Quorl.compile(workload.quorl_text, value_size=value_size, semiring=semiring)
        self.rc = self.q.get_reactive_circuit()
        names = self.q.get_names()
        self.names = names
        self.pairs = [(names.index(a), names.index("-" + a)) for a, _ in workload.binary]
        self.categories = [names.index(c) for c in workload.categories[0]] if workload.categories else []
        self.lanes = value_size
        self.time = 1.0

    def set_all(self, binary, categories):
        self.time += 1.0
        for (pos, neg), p in zip(self.pairs, binary):
            self.rc.update_leaf(pos, [p] * self.lanes, self.time)
            self.rc.update_leaf(neg, [1.0 - p] * self.lanes, self.time)
        for leaf, p in zip(self.categories, categories):
            self.rc.update_leaf(leaf, [p] * self.lanes, self.time)

    def value(self):
        result = self.rc.full_update()
        return next(iter(result.values()))[0]


class ProblogSide:
    """A ProbLog formula compiled from text (SDD or d-DNNF), evaluated two ways: `evaluate` with
    a full weight dictionary, and one evaluator reused through set_weight + evaluate."""

    def __init__(self, workload, compiler):
        from problog.evaluator import SemiringProbability
        from problog.program import PrologString
        self.semiring = SemiringProbability()
        self.formula = compiler.create_from(PrologString(workload.problog_text))
        self.query = next(key for name, key, _ in self.formula.labeled() if str(name) == workload.query)
        self.base = dict(self.formula.get_weights())
        keys = {str(self.formula.get_node(key).name): key for key in self.base}
        self.binary_keys = [keys[atom] for _, atom in workload.binary]
        self.category_keys = [self._choice_key(c) for c in workload.categories[1]] if workload.categories else []
        # The evaluator's weight index: the SDD's variable of an atom, the d-DNNF's node key.
        atom2var = getattr(self.formula, "atom2var", None)
        self.index = (lambda key: atom2var[key]) if atom2var is not None else (lambda key: key)
        self.evaluator = self.formula.get_evaluator(semiring=self.semiring)

    def _choice_key(self, atom):
        # ProbLog keeps a choice of an annotated disjunction only where it matters.
        for key in self.base:
            name = self.formula.get_node(key).name
            if name is not None and name.functor == "choice" and str(name.args[-1]) == atom:
                return key
        return None

    def weights(self, binary, categories):
        weights = dict(self.base)
        for key, p in zip(self.binary_keys, binary):
            weights[key] = p
        for key, p in zip(self.category_keys, categories):
            if key is not None:
                weights[key] = p
        return weights

    def evaluate(self, binary, categories):
        return self.formula.evaluate(index=self.query, semiring=self.semiring,
                                     weights=self.weights(binary, categories))

    def reuse(self, binary, categories):
        """A fresh evaluator for the weights (so the normalization is right), kept for set_weight."""
        self.evaluator = self.formula.get_evaluator(semiring=self.semiring,
                                                    weights=self.weights(binary, categories))
        return self.evaluator.evaluate(self.query)

    def set_pair(self, which, p):
        self.evaluator.set_weight(self.index(self.binary_keys[which]), p, 1.0 - p)
        return self.evaluator.evaluate(self.query)

    def evaluate_pair(self, weights, which, p):
        weights[self.binary_keys[which]] = p
        return self.formula.evaluate(index=self.query, semiring=self.semiring, weights=weights)


class PysddSide:
    """PySDD's weighted model counter on the SDD ProbLog compiled: the query conjoined with
    ProbLog's constraints (annotated disjunctions), divided by the count of the constraints."""

    def __init__(self, problog_sdd):
        from pysdd.sdd import WmcManager
        self.source = problog_sdd
        evaluator = problog_sdd.evaluator
        manager = problog_sdd.formula.get_manager()
        node = manager.conjoin(problog_sdd.formula.get_inode(problog_sdd.query), evaluator.evidence_inode)
        self.wmc = WmcManager(node, log_mode=False)
        self.constraint = WmcManager(evaluator.evidence_inode, log_mode=False)
        self.vars = [problog_sdd.index(key) for key in problog_sdd.binary_keys]
        self.z = 1.0

    def load(self):
        """Takes every literal weight from ProbLog's evaluator (after `ProblogSide.reuse`)."""
        for var, (pos, neg) in self.source.evaluator.weights.items():
            if var > 0:
                for counter in (self.wmc, self.constraint):
                    counter.set_literal_weight(var, pos)
                    counter.set_literal_weight(-var, neg)
        self.z = self.constraint.propagate()
        return self.wmc.propagate() / self.z

    def set_pair(self, which, p):
        var = self.vars[which]
        self.wmc.set_literal_weight(var, p)
        self.wmc.set_literal_weight(-var, 1.0 - p)
        return self.wmc.propagate() / self.z


# --- Timing. ------------------------------------------------------------------------------------

def timer_overhead():
    clock = time.perf_counter_ns
    samples = []
    for _ in range(20000):
        t0 = clock()
        samples.append(clock() - t0)
    return statistics.median(samples)


def percentile(values, q):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(q * len(ordered)))]


ROWS = []  # (workload, metric, side, n, p50, p99, ratio p50)


def rounds(workload, metric, sides, count, overhead=0.0, budget=2.0, batch=100):
    """Times `count` operations of every side, each operation alone, in rounds: in a round every
    side runs a batch of up to `batch` operations back to back (so each side runs warm, as it
    would in a loop of its own). A peer that would take more than `budget` seconds runs fewer
    operations per round. The first side is the reference: in every round, each side's median is
    divided by the reference's median of that round, and the table shows the median ratio."""
    clock = time.perf_counter_ns
    number = max(1, count // batch)
    per_round = []
    for s, (_, operation) in enumerate(sides):  # pilot: a warm-up and a cost estimate
        for _ in range(3):
            operation()
        t0 = clock()
        operation()
        seconds = (clock() - t0) / 1e9
        fits = int(budget / (seconds * number)) if s else batch
        per_round.append(max(1, min(batch, fits, count)))
    times = [[] for _ in sides]
    ratios = [[] for _ in sides]
    gc_was = gc.isenabled()
    gc.disable()
    for _ in range(number):
        medians = []
        for s, (_, operation) in enumerate(sides):
            mine = []
            for _ in range(per_round[s]):
                t0 = clock()
                operation()
                mine.append(max(clock() - t0 - overhead, 1.0))
            times[s] += mine
            medians.append(statistics.median(mine))
            ratios[s].append(medians[s] / medians[0])
    if gc_was:
        gc.enable()
    for s, (name, _) in enumerate(sides):
        ROWS.append((workload, metric, name, len(times[s]), statistics.median(times[s]),
                     percentile(times[s], 0.99), statistics.median(ratios[s])))


def fmt_ns(ns):
    if ns >= 1e6:
        return f"{ns / 1e6:.2f} ms"
    if ns >= 1e3:
        return f"{ns / 1e3:.2f} us"
    return f"{ns:.0f} ns"


def print_table():
    print()
    print("| workload | metric | side | n | p50 | p99 | side / quorl |")
    print("|---|---|---|---|---|---|---|")
    for workload, metric, side, n, p50, p99, ratio in ROWS:
        print(f"| {workload} | {metric} | {side} | {n} | {fmt_ns(p50)} | {fmt_ns(p99)} | {ratio:.3g} |")
    sys.stdout.flush()


# --- The correctness gate. ---------------------------------------------------------------------

def gate(workload, rng):
    from problog.ddnnf_formula import DDNNF
    from problog.sdd_formula import SDD
    binary, categories = seeded_weights(workload, rng)
    q = QuorlSide(workload)
    q.set_all(binary, categories)
    sdd, ddnnf = ProblogSide(workload, SDD), ProblogSide(workload, DDNNF)
    values = {"quorl": q.value(),
              "ProbLog SDD evaluate": sdd.evaluate(binary, categories),
              "ProbLog SDD evaluator": sdd.reuse(binary, categories),
              "ProbLog d-DNNF evaluate": ddnnf.evaluate(binary, categories),
              "ProbLog d-DNNF evaluator": ddnnf.reuse(binary, categories),
              "PySDD": PysddSide(sdd).load()}
    reference = values["quorl"]
    bad = {k: v for k, v in values.items() if abs(v - reference) > TOLERANCE}
    print(f"gate {workload.name}: target {reference:.12f} on {len(values)} sides"
          + ("" if not bad else f"; MISMATCH {bad}"), flush=True)
    if bad:
        sys.exit(f"correctness gate failed on {workload.name}")
    return binary, categories


# --- Metrics. ----------------------------------------------------------------------------------

def measure_compile(workload, count):
    import quorl
    from problog.ddnnf_formula import DDNNF
    from problog.program import PrologString
    from problog.sdd_formula import SDD
    held = []

    def quorl_compile():
        held.clear()  # the previous runtime and its threads go before the timed call
        held.append(quorl.Quorl.compile(workload.quorl_text))

    sides = [("quorl Quorl.compile", quorl_compile),
             ("ProbLog SDD.create_from", lambda: SDD.create_from(PrologString(workload.problog_text))),
             ("ProbLog DDNNF.create_from", lambda: DDNNF.create_from(PrologString(workload.problog_text)))]
    rounds(workload.name, "warm compile from text", sides, count, budget=20.0, batch=1)
    held.clear()


def measure_update(workload, binary, categories, count, overhead, adapted=False):
    """One leaf pair changed, then the target read."""
    from problog.ddnnf_formula import DDNNF
    q = QuorlSide(workload)
    q.set_all(binary, categories)
    q.value()
    sdd, pysdd = sdd_peers(workload, binary, categories)
    ddnnf = ProblogSide(workload, DDNNF)
    ddnnf.reuse(binary, categories)
    sdd_weights, ddnnf_weights = sdd.weights(binary, categories), ddnnf.weights(binary, categories)
    values = [binary[0], changed(binary[0])]
    flat = alternating(q.rc, q.pairs[0], [[v] for v in values], q.rc.update)

    def peer(call, *args):
        box = {"k": 0}

        def operation():
            box["k"] += 1
            return call(*args, values[box["k"] & 1])
        return operation

    sides = [("quorl update_leaf x2 + update()", flat)]
    if adapted:
        sides += adapted_sides(workload, binary, categories, values)
    sides += [("PySDD set_literal_weight x2 + propagate()", peer(pysdd.set_pair, 0)),
              ("ProbLog SDD evaluator set_weight + evaluate", peer(sdd.set_pair, 0)),
              ("ProbLog SDD evaluate(weights=...)", peer(sdd.evaluate_pair, sdd_weights, 0)),
              ("ProbLog d-DNNF evaluator set_weight + evaluate", peer(ddnnf.set_pair, 0)),
              ("ProbLog d-DNNF evaluate(weights=...)", peer(ddnnf.evaluate_pair, ddnnf_weights, 0))]
    # The operations must agree with each other on the way too.
    for name, operation in sides:
        operation()
    rounds(workload.name, "one leaf pair + read", sides, count, overhead)


def sdd_peers(workload, binary, categories):
    """ProbLog's SDD with an evaluator holding the weights, and PySDD's counter on that SDD."""
    from problog.sdd_formula import SDD
    sdd = ProblogSide(workload, SDD)
    sdd.reuse(binary, categories)
    pysdd = PysddSide(sdd)
    pysdd.load()
    return sdd, pysdd


def alternating(rc, pair, choices, read):
    """An operation that feeds a leaf pair the next of two lane lists (the twin 1 - p) and reads."""
    pos, neg = pair
    fed = [(lanes, [1.0 - p for p in lanes]) for lanes in choices]
    box = [0]

    def operation():
        box[0] ^= 1
        lanes, twins = fed[box[0]]
        rc.update_leaf(pos, lanes, 0.0)
        rc.update_leaf(neg, twins, 0.0)
        return read()
    return operation


def adapted_sides(workload, binary, categories, values):
    """A second compiled circuit that saw the first source change fast and the last slowly, then
    adapted: the fast pair's update and the slow pair's update, timed separately."""
    q = QuorlSide(workload)
    q.set_all(binary, categories)
    rc = q.rc
    (fast_pos, fast_neg), (slow_pos, slow_neg) = q.pairs[0], q.pairs[-1]
    t = 10.0
    for k in range(400):
        t += 0.05
        p = values[k & 1]
        rc.update_leaf(fast_pos, [p], t)
        rc.update_leaf(fast_neg, [1.0 - p], t)
        if k % 100 == 0:
            rc.update_leaf(slow_pos, [values[(k // 100) & 1]], t)
            rc.update_leaf(slow_neg, [1.0 - values[(k // 100) & 1]], t)
        rc.update()
    sys.stdout.flush()
    saved = os.dup(1)  # adapt prints its levels on descriptor 1
    with open(os.devnull, "w") as null:
        os.dup2(null.fileno(), 1)
        try:
            rc.adapt(1.0, 10)
        finally:
            os.dup2(saved, 1)
            os.close(saved)
    rc.full_update()
    q_keep.append(q)
    slow_values = [binary[-1], changed(binary[-1])]
    return [("quorl after adapt, fast leaf pair", alternating(rc, q.pairs[0], [[v] for v in values], rc.update)),
            ("quorl after adapt, slow leaf pair",
             alternating(rc, q.pairs[-1], [[v] for v in slow_values], rc.update))]


q_keep = []


def measure_lanes(workload, binary, categories, count):
    """64 scenarios: quorl with 64 lanes, one update; the peers, 64 rounds."""
    lanes = 64
    rng = random.Random(SEED + 64)
    scenario = [[rng.uniform(0.05, 0.95) for _ in range(lanes)] for _ in range(2)]
    q = QuorlSide(workload, value_size=lanes)
    q.set_all(binary, categories)
    q.rc.full_update()
    sdd, pysdd = sdd_peers(workload, binary, categories)
    quorl_lanes = alternating(q.rc, q.pairs[0], scenario, q.rc.update)

    # The gate for lanes: every lane against a PySDD round (the first call feeds scenario 1).
    got = next(iter(quorl_lanes().values()))
    expected = [pysdd.set_pair(0, p) for p in scenario[1]]
    worst = max(abs(a - b) for a, b in zip(got, expected))
    print(f"gate {workload.name} x{lanes} lanes: worst lane difference {worst:.1e}", flush=True)
    if worst > TOLERANCE:
        sys.exit(f"lane gate failed on {workload.name}")

    def rounds_of(call):
        state = {"k": 0}

        def operation():
            state["k"] += 1
            for p in scenario[state["k"] & 1]:
                call(0, p)
        return operation

    sides = [("quorl 64 lanes: update_leaf x2 + update()", quorl_lanes),
             ("PySDD 64 rounds", rounds_of(pysdd.set_pair)),
             ("ProbLog SDD evaluator 64 rounds", rounds_of(sdd.set_pair))]
    rounds(workload.name, "64 scenarios", sides, count)


def measure_gradient(workload, binary, categories, count):
    """Gradients after one pair change: quorl's ProbGradient against PySDD's derivatives."""
    g = QuorlSide(workload, semiring="ProbGradient")
    g.set_all(binary, categories)
    result = next(iter(g.rc.full_gradient_update().values()))
    _, pysdd = sdd_peers(workload, binary, categories)
    worst = 0.0
    for (atom, _), var in zip(workload.binary, pysdd.vars):
        worst = max(worst, abs(result["gradients"][atom] - pysdd.wmc.literal_derivative(var)),
                    abs(result["gradients"]["-" + atom] - pysdd.wmc.literal_derivative(-var)))
    print(f"gate {workload.name} gradients of the sources: worst difference {worst:.1e}", flush=True)
    if worst > TOLERANCE:
        sys.exit(f"gradient gate failed on {workload.name}")
    values = [binary[0], changed(binary[0])]
    literals = [lit for var in range(1, pysdd.wmc.node.manager.var_count() + 1) for lit in (var, -var)]
    quorl_gradient = alternating(g.rc, g.pairs[0], [[v] for v in values], g.rc.gradient_update)

    state = {"k": 0}

    def pysdd_gradient():
        state["k"] += 1
        pysdd.set_pair(0, values[state["k"] & 1])
        return [pysdd.wmc.literal_derivative(lit) for lit in literals]

    sides = [("quorl ProbGradient update_leaf x2 + gradient_update()", quorl_gradient),
             ("PySDD propagate() + literal_derivative of every literal", pysdd_gradient)]
    rounds(workload.name, "one leaf pair + gradients", sides, count)


def measure_streaming(seconds=1.0):
    """The alarm fed through a writer thread: one result per observation, and coalesced reads."""
    import quorl
    q = quorl.Quorl.compile(alarm().quorl_text)
    rc = q.get_reactive_circuit()
    burglary, quake = q.make_writer("/s/burglary"), q.make_writer("/s/quake")
    quake.write([0.5], None)
    levels = [0.1 + 0.8 * i / 39 for i in range(40)]  # far enough apart to count as changes
    burglary.write([levels[0]], None)
    deadline = time.monotonic() + 5
    while not rc.update() and time.monotonic() < deadline:
        pass

    # One result per observation: write, then poll update() until the result shows it.
    clock = time.perf_counter_ns
    latencies = []
    end = time.monotonic() + seconds
    k = 0
    while time.monotonic() < end:
        k += 1
        t0 = clock()
        burglary.write([levels[k % 40]], None)
        while not rc.update():
            pass
        latencies.append(clock() - t0)
    n = len(latencies)
    ROWS.append(("alarm", "observation -> result, one each", "quorl writer.write + update() until changed", n,
                 statistics.median(latencies), percentile(latencies, 0.99), 1.0))

    # Coalesced: a writer thread writes as fast as it can, each observation a value of its own;
    # the main thread reads every millisecond. A result read is traced back to the observation it
    # shows, after the run, for its age.
    golden = (5 ** 0.5 - 1) / 2
    value_of = lambda i: 0.1 + 0.8 * ((i * golden) % 1.0)  # consecutive values far apart
    written = []
    stop = threading.Event()

    def writer():
        i = 0
        while not stop.is_set():
            i += 1
            written.append(clock())
            burglary.write([value_of(i)], None)

    thread = threading.Thread(target=writer)
    # Both loops are Python: with the default 5 ms switch interval the reader would wait for the
    # interpreter lock longer than its own period.
    switch = sys.getswitchinterval()
    sys.setswitchinterval(SWITCH_INTERVAL)
    reads = []
    thread.start()
    start = clock()
    period = 1_000_000
    next_read = start + period
    while clock() - start < seconds * 1e9:
        wait = next_read - clock()
        if wait > 0:
            time.sleep(wait / 1e9)  # sleeping lets the writer thread take the interpreter lock
        next_read += period
        result = rc.update()
        reads.append((result["/alarm"][0] if result else None, clock()))
    stop.set()
    thread.join()
    sys.setswitchinterval(switch)
    elapsed = (clock() - start) / 1e9
    # Every observation reaches the circuit: after the writer stops, the last one shows.
    expected = 1.0 - (1.0 - 0.9 * value_of(len(written))) * (1.0 - 0.2 * 0.5)
    deadline = time.monotonic() + 5
    while abs(rc.full_update()["/alarm"][0] - expected) > TOLERANCE and time.monotonic() < deadline:
        time.sleep(0.001)
    if abs(rc.full_update()["/alarm"][0] - expected) > TOLERANCE:
        sys.exit("the last streamed observation never reached the result")
    staleness, newest = [], 0
    for result, t_read in reads:
        if result is None:
            continue
        b = (1.0 - (1.0 - result) / (1.0 - 0.2 * 0.5)) / 0.9
        while newest < len(written) and written[newest] <= t_read:
            newest += 1
        for i in range(newest, max(0, newest - 200000), -1):  # written[i - 1] holds value_of(i)
            if abs(value_of(i) - b) < 1e-7:
                staleness.append(t_read - written[i - 1])
                break
    rate = len(written) / elapsed
    changed_reads = sum(1 for result, _ in reads if result is not None)
    ROWS.append(("alarm", f"coalesced, update() every 1 ms (switch interval {SWITCH_INTERVAL * 1e6:.0f} us): "
                          f"{rate / 1e3:.0f}k observations/s applied, "
                          f"{changed_reads} of {len(reads)} reads changed", "quorl age of the result read",
                 len(staleness),
                 statistics.median(staleness) if staleness else 0.0,
                 percentile(staleness, 0.99) if staleness else 0.0, 1.0))


def many_targets_workload():
    """One target of the many-targets circuit in ProbLog: true when any of its three sources is."""
    problog_text = """
0.5::a. 0.5::b. 0.5::c.
t :- a.
t :- b.
t :- c.
query(t).
"""
    return Workload("many targets", None, problog_text, "t", [("a", "a"), ("b", "b"), ("c", "c")])


def measure_many_targets(targets, count):
    """10^4 small targets, each `t <- a or b or c` over three sources of its own: quorl's
    full_update() of the whole circuit against PySDD, one counter per target on the SDD that
    ProbLog compiles for one target, each counter holding its target's weights, propagated in a
    Python loop. quorl's circuit is built through quorl.ReactiveCircuit: Quorl.compile grounds
    the whole program at once and the independent atoms multiply its stable models."""
    import quorl
    from pysdd.sdd import WmcManager
    from problog.sdd_formula import SDD
    workload = many_targets_workload()
    rng = random.Random(SEED + 10000)
    weights = [[rng.uniform(0.05, 0.95) for _ in range(3)] for _ in range(targets)]

    rc = quorl.ReactiveCircuit(1)
    for k, probabilities in enumerate(weights):
        first = 6 * k
        for atom, p in zip("abc", probabilities):
            rc.add_leaf([p], 0.0, f"{atom}{k}")
            rc.add_leaf([1.0 - p], 0.0, f"-{atom}{k}")
        a, not_a, b, not_b, c = first, first + 1, first + 2, first + 3, first + 4
        rc.add_sum_product([[a], [not_a, b], [not_a, not_b, c]], f"/t{k}")

    sdd = ProblogSide(workload, SDD)
    sdd.reuse(weights[0], [])
    base = PysddSide(sdd)
    base.load()
    counters = []
    for probabilities in weights:
        counter = WmcManager(base.wmc.node, log_mode=False)
        for var, (pos, neg) in sdd.evaluator.weights.items():
            if var > 0:
                counter.set_literal_weight(var, pos)
                counter.set_literal_weight(-var, neg)
        for var, p in zip(base.vars, probabilities):
            counter.set_literal_weight(var, p)
            counter.set_literal_weight(-var, 1.0 - p)
        counters.append(counter)
    z = base.z

    def pysdd_loop():
        return [counter.propagate() / z for counter in counters]

    # The gate: every target on both sides, and the first also through ProbLog's evaluation.
    got = rc.full_update()
    expected = pysdd_loop()
    worst = max(abs(got[f"/t{k}"][0] - expected[k]) for k in range(targets))
    worst = max(worst, abs(sdd.evaluate(weights[0], []) - expected[0]))
    print(f"gate many targets x{targets}: worst target difference {worst:.1e}", flush=True)
    if len(got) != targets or worst > TOLERANCE:
        sys.exit("many-targets gate failed")

    sides = [("quorl full_update()", rc.full_update),
             (f"PySDD propagate() of {targets} counters in a loop", pysdd_loop)]
    rounds(f"many targets x{targets}", "every target recomputed and read", sides, count, batch=10)


def main():
    ensure_environment()
    from importlib.metadata import version
    import quorl
    quick = "--quick" in sys.argv
    if "--streaming" in sys.argv:
        measure_streaming(2.0)
        print_table()
        return
    if "--many-targets" in sys.argv:
        measure_many_targets(10000, 50 if quick else 300)
        print_table()
        return
    updates = 1000 if quick else 10000
    print(f"ProbLog {version('problog')}, PySDD {version('pysdd')}; quorl from {quorl.__file__}", flush=True)
    overhead = timer_overhead()
    print(f"timer overhead subtracted from single-operation times: {overhead:.0f} ns", flush=True)
    rng = random.Random(SEED)
    gated = [(w, gate(w, rng)) for w in workloads()]
    for w, (binary, categories) in gated:
        measure_update(w, binary, categories, updates, overhead, adapted=w.name in ("alarm", "smokers4"))
        if w.lanes:
            measure_lanes(w, binary, categories, 1000 if quick else 5000)
        if w.gradient:
            measure_gradient(w, binary, categories, updates)
        measure_compile(w, 5 if quick else 11)
        print(f"{w.name}: measured", flush=True)
    measure_many_targets(10000, 50 if quick else 300)
    print("many targets: measured", flush=True)
    measure_streaming(0.5 if quick else 2.0)
    print_table()


if __name__ == "__main__":
    main()
