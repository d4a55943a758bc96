"""Builds the burglary alarm as a reactive circuit, feeds its leaves and prints the targets after
each update.

    alarm <- P(0.9) if burglary.    alarm <- P(0.2) if earthquake.

Every atom has a leaf and a negated twin that holds its complement; the target "/alarm" has one
product row per world of the four atoms (burglary, earthquake and the two rules' causes) in which
the alarm rings. Each leaf holds two lanes, so every update evaluates two scenarios at once. An
update re-evaluates only what changed and reports only the targets it recomputed.
"""
import itertools

import quorl

LANES = 2
ATOMS = ["burglary", "earthquake", "cause1", "cause2"]


def main():
    circuit = quorl.ReactiveCircuit(LANES)
    # Observation times in seconds; each leaf estimates how often it changes from their spacing.
    start = 1_700_000_000.0
    initial = {"burglary": [0.3, 0.01], "earthquake": [0.6, 0.0],
               "cause1": [0.9] * LANES, "cause2": [0.2] * LANES}
    leaf = {}
    for atom in ATOMS:
        # The second argument is the leaf's starting frequency estimate (changes per second), not
        # a time: 0.0 until the leaf has changed, as for the leaves of a compiled model.
        leaf[atom] = circuit.add_leaf(initial[atom], 0.0, atom)
        leaf["-" + atom] = circuit.add_leaf([1 - p for p in initial[atom]], 0.0, "-" + atom)

    rows = []
    for world in itertools.product([True, False], repeat=len(ATOMS)):
        b, e, c1, c2 = world
        if (b and c1) or (e and c2):
            rows.append([leaf[atom if holds else "-" + atom] for atom, holds in zip(ATOMS, world)])
    circuit.add_sum_product(rows, "/alarm")
    circuit.add_sum_product([[leaf["burglary"]]], "/burglary")

    def feed(atom, probabilities, timestamp):
        circuit.update_leaf(leaf[atom], probabilities, timestamp)
        circuit.update_leaf(leaf["-" + atom], [1 - p for p in probabilities], timestamp)

    def show(label, values):
        shown = ", ".join(f"{token} [{', '.join(f'{v:.4f}' for v in lanes)}]"
                          for token, lanes in sorted(values.items()))
        print(f"{label:<34} {shown or '(nothing recomputed)'}")

    show("first update:", circuit.update())
    show("again, nothing changed:", circuit.update())
    feed("earthquake", [0.1, 0.5], start + 1.0)
    show("earthquake -> [0.1, 0.5]:", circuit.update())
    feed("burglary", [0.8, 0.8], start + 2.0)
    show("burglary -> [0.8, 0.8]:", circuit.update())
    # Leaves keep ln p: a change of at most 0.001 in ln p, for the leaf and its twin, is no change.
    feed("burglary", [0.8001, 0.8], start + 3.0)
    show("burglary -> [0.8001, 0.8]:", circuit.update())
    show("full update:", circuit.full_update())


if __name__ == "__main__":
    main()
