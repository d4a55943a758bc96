"""Sensor fusion: a fire alarm compiled from a Quorl model and fed by streams at mixed rates.

Two rooms report smoke probabilities (fast, 40 Hz) and temperature readings as normal densities
(slower, 8 Hz); the weather is a categorical source resent by a timed writer (2 Hz) whose shared
vector a third thread changes now and then. The main loop reads the alarm probability every 50 ms
and prints it whenever it changed, adapts the circuit to the observed update rates half way
through, and at the end prints the adapted circuit's size and the depth of each leaf. The whole
circuit is too large to look at, so the picture (sensor_fusion.svg) shows the kitchen's model
alone, before and after the same adaptation, with its leaves named.

    make demo          # or: .venv/bin/python examples/sensor_fusion.py [output directory]
"""
import collections
import math
import os
import random
import re
import shutil
import subprocess
import sys
import tempfile
import textwrap
import threading
import time

import quorl

MODEL = """
room(kitchen).
room(hall).
smoke(kitchen) <- source("/smoke/kitchen", Probability).
smoke(hall) <- source("/smoke/hall", Probability).
temp(kitchen) <- source("/temp/kitchen", Density).
temp(hall) <- source("/temp/hall", Density).
{sunny, cloudy, foggy} <- source("/weather", Categorical).

fire(R) <- P(0.7) if room(R) and smoke(R) and temp(R) > 50.0.
fire(R) <- P(0.2) if room(R) and smoke(R) and sunny.
alarm if room(R) and fire(R).
alarm <- P(0.05) if foggy.
alarm -> target("/alarm").
"""

# The kitchen's model alone, small enough to draw: MODEL without the lines about the hall.
KITCHEN_MODEL = "\n".join(line for line in MODEL.splitlines() if "hall" not in line)

RUN_SECONDS = 4.0
ROOMS = ["kitchen", "hall"]
BIN_SIZE, NUMBER_BINS = 5.0, 4  # adapt's frequency bins: up to 5, 10, 15, 20 and above 20 per second


def smoke_feed(writer, room, stop, rng):
    """40 Hz: a smoke detector whose reading drifts; the kitchen catches fire after 2 s."""
    level = 0.05
    start = time.monotonic()
    while not stop.is_set():
        burning = room == "kitchen" and time.monotonic() - start > RUN_SECONDS / 2
        target = 0.9 if burning else 0.05
        level = min(1.0, max(0.0, level + 0.2 * (target - level) + rng.gauss(0.0, 0.01)))
        writer.write([level], None)
        stop.wait(1 / 40)


def temperature_feed(writer, room, stop, rng):
    """8 Hz: a temperature estimate, Normal(mean, 4), that rises once the kitchen burns."""
    mean = 21.0
    start = time.monotonic()
    while not stop.is_set():
        burning = room == "kitchen" and time.monotonic() - start > RUN_SECONDS / 2
        mean += 0.3 * ((75.0 if burning else 21.0) - mean) + rng.gauss(0.0, 0.3)
        writer.write("normal", [[mean], [4.0]], None)
        stop.wait(1 / 8)


def weather_changes(shared, stop):
    """Changes the vector the timed writer resends: sunny, then fog rolls in."""
    for probabilities in ([0.7, 0.25, 0.05], [0.3, 0.4, 0.3], [0.05, 0.25, 0.7]):
        shared.set(probabilities)
        if stop.wait(RUN_SECONDS / 3):
            return


def exact_alarm(smoke, above_50, weather):
    """The alarm probability computed directly from the model, for the final check."""
    sunny, _, foggy = weather
    no_alarm = 0.0
    for w, p_w in enumerate(weather):
        no_fire = 1.0
        for room in ROOMS:
            p_fire = smoke[room] * (1 - (1 - 0.7 * above_50[room]) * (1 - 0.2 * (w == 0)))
            no_fire *= 1 - p_fire
        no_alarm += p_w * no_fire * (1 - 0.05 * (w == 2))
    return 1 - no_alarm


def feed_kitchen(runtime):
    """Replays two seconds of kitchen readings at the demo's rates, stamped 0 to 2 s so that the
    adaptation drawn is the same on every run: smoke at 40 Hz, temperature at 8 Hz and weather at
    2 Hz, all heading for a fire in the fog. Returns once the last reading of each stream arrived."""
    smoke = runtime.make_writer("/smoke/kitchen")
    temperature = runtime.make_writer("/temp/kitchen")
    weather = runtime.make_categorical_writer("/weather")
    for k in range(81):
        smoke.write([0.05 + 0.01 * k], k / 40)
        if k % 5 == 0:
            temperature.write("normal", [[30.0 + 0.4 * k], [4.0]], k / 40)
        if k % 20 == 0:
            fog = 0.05 + 0.15 * (k // 20)
            weather.write([0.75 - fog, 0.25, fog], k / 40)
    # Each stream's last reading differs from the ones before it: P(Normal(62, 4) > 50) for the temperature.
    last = {"smoke(kitchen)": 0.85, "temp_kitchen_gt_50": 0.5 * math.erfc(-12.0 / (4.0 * math.sqrt(2))),
            "foggy": 0.65}
    deadline = time.monotonic() + 10.0
    while any(not math.isclose(value[0], last[name], abs_tol=1e-6)
              for name, value in zip(runtime.get_names(), runtime.get_values()) if name in last):
        if time.monotonic() > deadline:
            raise TimeoutError("the replayed kitchen readings did not all arrive")
        time.sleep(0.01)


# The node and edge lines of the DOT text that ReactiveCircuit.to_dot writes.
DOT_NODE = re.compile(r'(\d+) \[shape="circle" label="P\(((?:[^"\\]|\\.)*)\) = ΣΠ\\n([LM\d ]*)"\];')
DOT_EDGE = re.compile(r'(\d+) -> (\d+) \[label="(M\d+=[^"]*)"')


def read_dot(circuit, path):
    """Writes the circuit's DOT text to `path` and reads it back: {node: (token, inputs)} and a
    list of (parent, child, edge label)."""
    circuit.to_dot(path)
    with open(path, encoding="utf-8") as dot:
        text = dot.read()
    nodes = {int(n): (token, inputs.split()) for n, token, inputs in DOT_NODE.findall(text)}
    return nodes, [(int(parent), int(child), label) for parent, child, label in DOT_EDGE.findall(text)]


def leaf_depths(nodes, edges):
    """The depths at which each leaf is read, by leaf index: a node without parents is at depth 0."""
    children = collections.defaultdict(list)
    for parent, child, _ in edges:
        children[parent].append(child)
    depth = dict.fromkeys(set(nodes) - {child for _, child, _ in edges}, 0)
    order = list(depth)
    for node in order:
        for child in children[node]:
            if child not in depth:
                depth[child] = depth[node] + 1
                order.append(child)
    found = collections.defaultdict(set)
    for node, (_, inputs) in nodes.items():
        for token in inputs:
            if token.startswith("L"):
                found[int(token[1:])].add(depth[node])
    return found


def summarize(circuit, names, frequencies, dot_path):
    """Prints the size of the circuit and, by depth, its leaves and their update rates."""
    nodes, edges = read_dot(circuit, dot_path)
    by_depth = collections.defaultdict(list)
    for leaf, depths in sorted(leaf_depths(nodes, edges).items()):
        for depth in depths:
            by_depth[depth].append(leaf)
    print(f"adapted circuit: {len(nodes)} nodes, {len(edges)} edges, depth {max(by_depth)}; "
          f"DOT text in {dot_path}")
    for depth, leaves in sorted(by_depth.items()):
        rates = [frequencies[leaf] for leaf in leaves]
        span = sorted({f"{rate:.0f}" for rate in (min(rates), max(rates))}, key=float)
        head = f"  depth {depth} ({'-'.join(span)} changes/s): "
        print(textwrap.fill(", ".join(names[leaf] for leaf in leaves), 110, initial_indent=head,
                            subsequent_indent=" " * len(head), break_on_hyphens=False))


def dot_quoted(text):
    return text.replace("\\", "\\\\").replace('"', '\\"')


def memory_runs(memories):
    """A few memories by name; many as their first, their last and their count."""
    if len(memories) <= 3:
        return [f"M{memory}" for memory in memories]
    return [f"M{memories[0]} … M{memories[-1]} ({len(memories)} children)"]


def readable_label(token, inputs, names):
    """A node as a sum of products over its inputs, leaves by name in index order, on short lines."""
    leaves = [dot_quoted(names[leaf]) for leaf in sorted(int(t[1:]) for t in inputs if t.startswith("L"))]
    memories = memory_runs([int(t[1:]) for t in inputs if t.startswith("M")])
    text = (f"P({token}) = " if token else "") + "ΣΠ(" + ", ".join(leaves + memories) + ")"
    return "\\l".join(textwrap.wrap(text, 46, break_long_words=False, break_on_hyphens=False)) + "\\l"


def dot_cluster(name, title, circuit, names):
    nodes, edges = circuit
    lines = [f"  subgraph cluster_{name} {{", f'    label="{title}";']
    lines += [f'    {name}{node} [label="{readable_label(token, inputs, names)}"];'
              for node, (token, inputs) in nodes.items()]
    lines += [f'    {name}{parent} -> {name}{child} [label="{label}"];' for parent, child, label in edges]
    return lines + ["  }"]


def draw_kitchen(svg_path):
    """Compiles the kitchen's model alone, adapts it to a replayed stream and draws it before and
    after into one SVG; returns the SVG's width and height in points."""
    runtime = quorl.Quorl.compile(KITCHEN_MODEL)
    circuit = runtime.get_reactive_circuit()
    names = runtime.get_names()
    with tempfile.TemporaryDirectory(prefix="quorl-demo-") as scratch:
        before = read_dot(circuit, os.path.join(scratch, "before.dot"))
        feed_kitchen(runtime)
        print("the kitchen's model alone, adapted to a replayed stream; levels per leaf:", flush=True)
        circuit.adapt(BIN_SIZE, NUMBER_BINS)
        circuit.full_update()  # the new edges' memories take their children's values
        after = read_dot(circuit, os.path.join(scratch, "after.dot"))
    rate = dict(zip(names, runtime.get_frequencies()))
    title = (f"The kitchen's alarm circuit before and after adapt({BIN_SIZE}, {NUMBER_BINS})\\l"
             f"update rates: smoke {rate['smoke(kitchen)']:.0f}/s, temperature {rate['temp_kitchen_gt_50']:.0f}/s, "
             f"weather {rate['foggy']:.0f}/s, rule causes {rate['alarm_cause_0']:.0f}/s; "
             "the faster a leaf changes, the nearer to the target it is read\\l"
             "edge label: the memory of the child's last value, a log-probability\\l")
    graph = [
        "digraph kitchen {",
        f'  label="{title}"; labelloc=t; labeljust=l; rankdir=LR; nodesep=0.06; ranksep=0.3;',
        '  node [shape=box style=rounded color=chartreuse3 penwidth=1.5 fontsize=11 margin="0.08,0.03"];',
        "  edge [color=gray25 fontsize=10];",
        *dot_cluster("before", "before adapt", before, names),
        *dot_cluster("after", "after adapt", after, names),
        "  before0 -> after0 [style=invis];",  # before to the left of after
        "}",
    ]
    svg = subprocess.run(["dot", "-Tsvg"], input="\n".join(graph) + "\n", capture_output=True, text=True, check=True)
    with open(svg_path, "w", encoding="utf-8") as out:
        out.write(svg.stdout)
    size = re.search(r'<svg width="(\d+)pt" height="(\d+)pt"', svg.stdout)
    return int(size[1]), int(size[2])


def main():
    out_dir = sys.argv[1] if len(sys.argv) > 1 else tempfile.mkdtemp(prefix="quorl-demo-")
    started = time.monotonic()
    runtime = quorl.Quorl.compile(MODEL)
    circuit = runtime.get_reactive_circuit()
    print(f"compiled {len(runtime.get_names())} leaves in {1000 * (time.monotonic() - started):.1f} ms; "
          f"parameter groups {runtime.get_parameter_groups()}")

    stop = threading.Event()
    rng = random.Random(7)
    threads = []
    for room in ROOMS:
        threads.append(threading.Thread(target=smoke_feed, args=(
            runtime.make_writer(f"/smoke/{room}"), room, stop, random.Random(rng.random()))))
        threads.append(threading.Thread(target=temperature_feed, args=(
            runtime.make_writer_for(f"temp({room})"), room, stop, random.Random(rng.random()))))
    weather = runtime.make_timed_writer("/weather", 2.0)
    threads.append(threading.Thread(target=weather_changes, args=(weather, stop)))
    for thread in threads:
        thread.start()

    shown, updates, adapted = None, 0, False
    while time.monotonic() - started < RUN_SECONDS:
        values = circuit.update()
        updates += 1
        if "/alarm" in values:
            p = values["/alarm"][0]
            if shown is None or abs(p - shown) >= 0.01:
                bar = "#" * round(40 * p)
                print(f"{time.monotonic() - started:5.2f} s  P(alarm) = {p:.3f}  |{bar:<40}|")
                shown = p
        if not adapted and time.monotonic() - started > RUN_SECONDS / 2:
            print("adapting to the observed update rates; levels per leaf:", flush=True)
            rates_at_adapt = runtime.get_frequencies()
            circuit.adapt(BIN_SIZE, NUMBER_BINS)
            adapted = True
        time.sleep(0.05)

    stop.set()
    for thread in threads:
        thread.join()
    runtime.stop_timed_writers()
    time.sleep(0.1)  # the last messages reach their leaves
    final = circuit.full_update()["/alarm"][0]

    # The leaves now hold the last observations: check the circuit against the model's formula.
    leaves = dict(zip(runtime.get_names(), runtime.get_values()))
    smoke = {room: leaves[f"smoke({room})"][0] for room in ROOMS}
    above_50 = {room: leaves[f"temp_{room}_gt_50"][0] for room in ROOMS}
    weather_now = [leaves[c][0] for c in ("sunny", "cloudy", "foggy")]
    expected = exact_alarm(smoke, above_50, weather_now)
    print(f"after {updates} updates: P(alarm) = {final:.4f} (closed form {expected:.4f})")
    assert math.isclose(final, expected, rel_tol=1e-6), (final, expected)

    summarize(circuit, runtime.get_names(), rates_at_adapt, os.path.join(out_dir, "sensor_fusion.dot"))
    if shutil.which("dot"):
        svg = os.path.join(out_dir, "sensor_fusion.svg")
        width, height = draw_kitchen(svg)
        print(f"the kitchen's model before and after adapt drawn to {svg} ({width} x {height} pt)")


if __name__ == "__main__":
    main()
