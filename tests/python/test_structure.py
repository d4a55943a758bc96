"""Structure edits, frequency adaptation and DOT output of ReactiveCircuit: values survive every
move, leaves end at the depth of their level, and the DOT text is exact."""
import io
import itertools
import math
import random
import re
import sys

import pytest

import quorl
from test_reactive_circuit import Model, approx

RC = quorl.ReactiveCircuit
BROKEN_LOCK = "a previous operation failed while holding this lock; the object can no longer be used"
HEAD = ('digraph ReactiveCircuit {\n'
        '    node [color="chartreuse3" margin=0 penwidth=2];\n'
        '    edge [color="gray25" penwidth=2];\n')
NODE_LINE = re.compile(r'^    (\d+) \[shape="circle" label="P\((.*)\) = ΣΠ\\n(.*)"\];$')
EDGE_LINE = re.compile(r'^    (\d+) -> (\d+) \[label="M(\d+)=(.*)" decorate="true"\];$')


def dot_text(rc, tmp_path):
    path = tmp_path / "circuit.dot"
    rc.to_dot(str(path))
    return path.read_text(encoding="utf-8")


def leaf_depths(rc, tmp_path):
    """{leaf index: the set of depths below the roots of the nodes that read it}, from the DOT
    text; checks on the way that every memory a node reads is an edge out of that node."""
    lines = dot_text(rc, tmp_path).splitlines()
    assert "\n".join(lines[:3]) + "\n" == HEAD and lines[-1] == "}"
    nodes, edges = {}, {}
    for line in lines[3:-1]:
        if match := NODE_LINE.match(line):
            nodes[int(match[1])] = match[3].split()
        else:
            match = EDGE_LINE.match(line)
            assert match, line
            edges[int(match[3])] = (int(match[1]), int(match[2]))
    for node, inputs in nodes.items():
        memories = {int(token[1:]) for token in inputs if token.startswith("M")}
        assert memories == {e for e, (source, _) in edges.items() if source == node}
    depth = {n: 0 for n in nodes if all(target != n for _, target in edges.values())}
    frontier = list(depth)
    while frontier:
        node = frontier.pop()
        for source, target in edges.values():
            if source == node:
                assert target not in depth, "a node with two parents"
                depth[target] = depth[node] + 1
                frontier.append(target)
    assert depth.keys() == nodes.keys()
    found = {}
    for node, inputs in nodes.items():
        for token in inputs:
            if token.startswith("L"):
                found.setdefault(int(token[1:]), set()).add(depth[node])
    return found


# --- DOT ------------------------------------------------------------------------------------------

def test_to_dot_writes_the_circuit_exactly(tmp_path):
    rc = RC(1)
    rc.add_leaf([0.5], 0.0, "a")
    rc.add_leaf([0.25], 0.0, "b")
    rc.add_sum_product([[0, 1]], "/t")
    flat = HEAD + '    0 [shape="circle" label="P(/t) = ΣΠ\\nL0 L1"];\n}\n'
    (tmp_path / "circuit.dot").write_text("x" * 5000)  # replaced as a whole
    assert dot_text(rc, tmp_path) == flat

    rc.drop_leaf(1)  # leaf 1 moves into node 1, read by node 0 through edge 0 (no value yet)
    lowered = (HEAD + '    0 [shape="circle" label="P(/t) = ΣΠ\\nL0 M0"];\n'
               '    1 [shape="circle" label="P() = ΣΠ\\nL1"];\n'
               '    0 -> 1 [label="M0=MEMORY" decorate="true"];\n}\n')
    assert dot_text(rc, tmp_path) == lowered.replace("MEMORY", "no value yet")
    assert rc.update() == {"/t": approx([0.125])}
    assert dot_text(rc, tmp_path) == lowered.replace("MEMORY", "-1.39")  # ln 0.25

    rc.lift_leaf(1)  # the child goes and the root reads the leaf again
    assert dot_text(rc, tmp_path) == flat
    assert rc.update() == {}
    assert rc.full_update() == {"/t": approx([0.125])}


def test_to_dot_of_an_empty_circuit_and_into_bad_places(tmp_path):
    rc = RC(1)
    assert dot_text(rc, tmp_path) == HEAD + "}\n"
    for path, message in [(tmp_path / "missing" / "c.dot", "No such file or directory"),
                          (tmp_path, "Is a directory"),
                          (f"{tmp_path}/c\0.dot", "file name contained an unexpected NUL byte")]:
        with pytest.raises(IOError) as caught:
            rc.to_dot(str(path))
        assert type(caught.value) is OSError
        assert caught.value.args == (message,) and caught.value.errno is None
    assert sorted(p.name for p in tmp_path.iterdir()) == ["circuit.dot"]
    rc.add_leaf([0.5], 0.0, "a")  # the circuit is still usable
    rc.add_sum_product([[0]], "/t")
    assert rc.update() == {"/t": approx([0.5])}


# --- Lowering and raising -------------------------------------------------------------------------

def burglary(lanes, seed):
    """alarm <- 0.9 if burglary; alarm <- 0.2 if earthquake, over the atoms burglary,
    earthquake and the two causes; P(alarm) = 1 - (1 - 0.9 pb)(1 - 0.2 pe)."""
    model = Model(lanes, 4, seed)
    model.set_atom(2, [0.9] * lanes, 0.0)
    model.set_atom(3, [0.2] * lanes, 0.0)
    model.add_target("/alarm", [0, 1, 2, 3], lambda w: (w[0] and w[2]) or (w[1] and w[3]))
    return model


def alarm(model):
    return [1 - (1 - 0.9 * pb) * (1 - 0.2 * pe) for pb, pe in zip(model.p[0], model.p[1])]


def test_dropping_and_lifting_leaves_keeps_the_values(tmp_path):
    model = burglary(3, seed=11)
    rc, rng = model.rc, random.Random(5)
    assert rc.update() == {"/alarm": approx(alarm(model))}
    for step in range(40):
        leaf = rng.randrange(8)
        (rc.drop_leaf if rng.random() < 0.6 else rc.lift_leaf)(leaf)
        values = rc.update()
        assert values in ({}, {"/alarm": approx(alarm(model))})
        # A change of burglary or earthquake reaches the target through the new structure.
        atom = rng.randrange(2)
        model.set_atom(atom, [rng.uniform(0.05, 0.95) for _ in range(3)], float(step + 1))
        assert rc.update() == {"/alarm": approx(alarm(model))}
        assert rc.full_update() == {"/alarm": approx(alarm(model))}
    leaf_depths(rc, tmp_path)  # still a tree whose memories match its edges


def test_a_leaf_index_past_the_leaves_is_refused_before_anything_changes(tmp_path):
    model = burglary(1, seed=3)
    rc = model.rc
    rc.drop_leaf(0)
    rc.update()
    before = dot_text(rc, tmp_path)
    for method in (rc.drop_leaf, rc.lift_leaf):
        for index in (8, 99, 2**32 - 1):
            with pytest.raises(IndexError) as caught:
                method(index)
            assert caught.value.args == (f"index out of bounds: the len is 8 but the index is {index}",)
    assert dot_text(rc, tmp_path) == before
    assert rc.update() == {}  # nothing was marked, and the lock is usable
    model.set_atom(0, [0.7], 1.0)
    assert rc.update() == {"/alarm": approx(alarm(model))}


def test_moving_a_leaf_that_no_node_reads_changes_nothing(tmp_path):
    rc = RC(1)
    rc.add_leaf([0.5], 0.0, "read")
    rc.add_leaf([0.5], 0.0, "unread")
    rc.add_sum_product([[0]], "/t")
    rc.update()
    before = dot_text(rc, tmp_path)
    rc.drop_leaf(1)
    rc.lift_leaf(1)
    assert dot_text(rc, tmp_path) == before
    assert rc.update() == {}


# --- Adaptation -----------------------------------------------------------------------------------

def adapted(rc, capfd, bin_size, number_bins):
    """Runs adapt and returns what it printed on the process's standard output."""
    capfd.readouterr()
    rc.adapt(bin_size, number_bins)
    printed = capfd.readouterr()
    assert printed.err == ""
    return printed.out


def circuit_with_frequencies(frequencies):
    """One leaf per frequency (its first frequency is its initial timestamp), all read by one
    row of the target: P(/t) is the product of the leaves' probabilities."""
    rc = RC(1)
    probabilities = [0.9 - 0.1 * i for i in range(len(frequencies))]
    for i, (p, frequency) in enumerate(zip(probabilities, frequencies)):
        rc.add_leaf([p], frequency, f"l{i}")
    rc.add_sum_product([list(range(len(frequencies)))], "/t")
    return rc, probabilities


def test_adapt_places_each_leaf_at_the_depth_of_its_level(tmp_path, capfd):
    rc, probabilities = circuit_with_frequencies([5.0, 0.5, 5.0])
    rc.update()
    # Edges 1, 2, 3: 0.5 is in the first bin, 5 in the catch-all bin, the fastest occupied.
    assert adapted(rc, capfd, 1.0, 3) == "[0, 1, 0]\n"
    assert leaf_depths(rc, tmp_path) == {0: {0}, 1: {1}, 2: {0}}
    # Only the new child is evaluated; the target keeps its value.
    assert rc.update() == {}
    assert rc.full_update() == {"/t": approx([math.prod(probabilities)])}

    # Unchanged frequencies: the same levels, and nothing moves.
    before = dot_text(rc, tmp_path)
    assert adapted(rc, capfd, 1.0, 3) == "[0, 1, 0]\n"
    assert dot_text(rc, tmp_path) == before
    assert rc.update() == {}


def test_later_adaptations_move_leaves_by_the_change_of_their_level(tmp_path, capfd):
    rc, p = circuit_with_frequencies([5.0, 1.5, 0.5, 0.2])
    flat = dot_text(rc, tmp_path)
    # A first adaptation at level 0 moves nothing but records the levels; the next one moves
    # each leaf by its change, and one that changes nothing moves nothing.
    steps = [((1.0, 0), "[0, 0, 0, 0]\n", {0: {0}, 1: {0}, 2: {0}, 3: {0}}),
             ((1.0, 3), "[0, 1, 2, 2]\n", {0: {0}, 1: {1}, 2: {2}, 3: {2}}),
             ((1.0, 3), "[0, 1, 2, 2]\n", {0: {0}, 1: {1}, 2: {2}, 3: {2}})]
    texts = []
    for (bin_size, number_bins), printed, depths in steps:
        assert adapted(rc, capfd, bin_size, number_bins) == printed
        assert leaf_depths(rc, tmp_path) == depths
        assert rc.full_update() == {"/t": approx([math.prod(p)])}
        texts.append(dot_text(rc, tmp_path))
    assert texts[0] == flat and texts[2] == texts[1]
    # Every leaf still reaches the target through what the moves built. (Changing a leaf
    # changes its frequency, so this comes last.)
    for leaf in range(4):
        p[leaf] = 0.35 + 0.1 * leaf
        rc.update_leaf(leaf, [p[leaf]], 1.0)
        assert rc.update() == {"/t": approx([math.prod(p)])}


def test_a_leaf_whose_level_falls_is_raised(tmp_path, capfd):
    rc, p = circuit_with_frequencies([5.0, 0.5])
    flat = dot_text(rc, tmp_path)
    assert adapted(rc, capfd, 1.0, 3) == "[0, 1]\n"
    assert leaf_depths(rc, tmp_path) == {0: {0}, 1: {1}}
    assert adapted(rc, capfd, 10.0, 1) == "[0, 0]\n"  # both now in the first bin
    assert dot_text(rc, tmp_path) == flat
    assert rc.full_update() == {"/t": approx([math.prod(p)])}


def test_adapting_a_circuit_without_leaves_keeps_the_next_adaptation_a_first_one(tmp_path, capfd):
    rc = RC(1)
    assert adapted(rc, capfd, 1.0, 3) == "[]\n"
    rc.add_leaf([0.5], 5.0, "fast")
    rc.add_leaf([0.25], 0.5, "slow")
    rc.add_sum_product([[0, 1]], "/t")
    assert adapted(rc, capfd, 1.0, 3) == "[0, 1]\n"
    assert leaf_depths(rc, tmp_path) == {0: {0}, 1: {1}}
    assert rc.update() == {"/t": approx([0.125])}


def test_leaves_added_after_an_adaptation_wait_for_the_next_move(tmp_path, capfd):
    rc, _ = circuit_with_frequencies([5.0, 0.5])
    assert adapted(rc, capfd, 1.0, 3) == "[0, 1]\n"
    rc.add_leaf([0.5], 0.5, "late")
    rc.add_sum_product([[2]], "/late")
    # The new leaf gets its level printed and recorded, but is not moved this time.
    assert adapted(rc, capfd, 1.0, 3) == "[0, 1, 1]\n"
    assert leaf_depths(rc, tmp_path) == {0: {0}, 1: {1}, 2: {0}}
    # Recorded at level 1, it now stays where it is while the older slow leaf goes up.
    assert adapted(rc, capfd, 10.0, 1) == "[0, 0, 0]\n"
    assert leaf_depths(rc, tmp_path) == {0: {0}, 1: {0}, 2: {0}}
    assert rc.full_update() == {"/t": approx([0.9 * 0.8]), "/late": approx([0.5])}


@pytest.mark.parametrize("frequencies, bin_size, number_bins, printed", [
    ([5.0, 0.5, 5.0], 1.0, 3, "[0, 1, 0]\n"),
    ([5.0, 0.5, 5.0], 1.0, 0, "[0, 0, 0]\n"),                 # everything in the catch-all bin
    ([1.0, 1.5, 2.0, 3.5], 1.0, 3, "[2, 1, 1, 0]\n"),         # bins are closed above
    ([1e300, 0.5, 5.0, 0.0], 1.0, 3, "[0, 1, 0, 1]\n"),       # past every edge, below the first
    ([0.5, 0.5], 1.0, 3, "[0, 0]\n"),                         # one bin occupied
    ([1e300, 0.5, 5.0, 0.0], 1.0, 2**64 - 1, "[0, 2, 1, 2]\n"),  # edges are never listed
    ([0.5, 7.0], 1, True, "[1, 0]\n"),                        # an int bin size, a bool count
])
def test_adapt_prints_one_level_per_leaf(frequencies, bin_size, number_bins, printed, capfd):
    rc, p = circuit_with_frequencies(frequencies)
    assert adapted(rc, capfd, bin_size, number_bins) == printed
    assert rc.update() == {"/t": approx([math.prod(p)])}


def test_adapt_prints_on_the_process_output_not_through_sys_stdout(capfd, monkeypatch):
    rc, _ = circuit_with_frequencies([5.0, 0.5])
    replaced = io.StringIO()
    monkeypatch.setattr(sys, "stdout", replaced)
    capfd.readouterr()
    rc.adapt(1.0, 3)
    assert capfd.readouterr().out == "[0, 1]\n"
    assert replaced.getvalue() == ""


# --- Adaptation moves leaves from where they stand, and grows a chain per row ---------------------

def test_adapt_moves_a_leaf_from_where_it_stands(tmp_path, capfd):
    rc, p = circuit_with_frequencies([5.0, 0.5])
    rc.drop_leaf(1)
    # Both in one bin: level 0 for both, and the leaf dropped by hand stays one level down.
    assert adapted(rc, capfd, 10.0, 1) == "[0, 0]\n"
    assert leaf_depths(rc, tmp_path) == {0: {0}, 1: {1}}
    # Its level grows to 1: it goes one level further down from there.
    assert adapted(rc, capfd, 1.0, 3) == "[0, 1]\n"
    assert leaf_depths(rc, tmp_path) == {0: {0}, 1: {2}}
    assert rc.full_update() == {"/t": approx([math.prod(p)])}


def test_adapt_gives_every_row_a_chain_of_one_node_per_level_below_the_top(tmp_path, capfd):
    # Four atoms and their twins at 20, 5, 2 and 0.1 changes a second: four levels. The rows are
    # the worlds in which some atom holds, and each holds an atom of the slowest level, so each
    # gets a chain of three nodes under the target's.
    p = [0.2, 0.4, 0.6, 0.8]
    rc = RC(1)
    for i, rate in enumerate([20.0, 5.0, 2.0, 0.1]):
        rc.add_leaf([p[i]], rate, f"a{i}")
        rc.add_leaf([1 - p[i]], rate, f"-a{i}")
    worlds = [world for world in itertools.product([True, False], repeat=4) if any(world)]
    rc.add_sum_product([[2 * i + (not holds) for i, holds in enumerate(world)] for world in worlds], "/t")
    assert adapted(rc, capfd, 1.0, 10) == "[0, 0, 1, 1, 2, 2, 3, 3]\n"
    nodes = [line for line in dot_text(rc, tmp_path).splitlines() if NODE_LINE.match(line)]
    assert len(nodes) == len(worlds) * 3 + 1
    assert leaf_depths(rc, tmp_path) == {leaf: {leaf // 2} for leaf in range(8)}
    assert rc.full_update() == {"/t": approx([1 - math.prod(1 - q for q in p)])}
