"""Sensor fusion: a fire alarm compiled from a Quorl model and fed by streams at mixed rates.

Two rooms report smoke probabilities (fast, 40 Hz) and temperature readings as normal densities
(slower, 8 Hz); the weather is a categorical source resent by a timed writer (2 Hz) whose shared
vector a third thread changes now and then. The main loop reads the alarm probability every 50 ms
and prints it whenever it changed, adapts the circuit to the observed update rates half way
through, and draws the circuit as SVG at the end.

    make demo          # or: .venv/bin/python examples/sensor_fusion.py [output directory]
"""
import math
import os
import random
import shutil
import sys
import tempfile
import threading
import time

import quorl

MODEL = """
room(kitchen). room(hall).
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

RUN_SECONDS = 4.0
ROOMS = ["kitchen", "hall"]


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
            circuit.adapt(5.0, 4)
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

    if shutil.which("dot"):
        svg = os.path.join(out_dir, "sensor_fusion.svg")
        circuit.to_svg(svg, False)
        print(f"circuit drawn to {svg}")


if __name__ == "__main__":
    main()
