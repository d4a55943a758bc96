"""The README's examples and the demo run as written."""
import pathlib
import re
import subprocess
import sys

ROOT = pathlib.Path(__file__).resolve().parents[2]


def python_blocks():
    return re.findall(r"```python\n(.*?)```", (ROOT / "README.md").read_text(encoding="utf-8"), re.S)


def run(args, cwd):
    # A warning, such as one for a statement the compiler did not understand, fails the run.
    return subprocess.run([sys.executable, "-W", "error", *args], capture_output=True, text=True, timeout=120,
                          cwd=cwd)


def test_the_readme_examples_run_as_written(tmp_path):
    blocks = python_blocks()
    assert len(blocks) == 2
    for block in blocks:
        finished = run(["-c", block], tmp_path)
        assert (finished.returncode, finished.stderr) == (0, "")


def test_the_demos_run(tmp_path):
    demo = run([str(ROOT / "examples" / "sensor_fusion.py"), str(tmp_path)], tmp_path)
    assert (demo.returncode, demo.stderr) == (0, "")
    assert "closed form" in demo.stdout
    # The summary places every leaf of the big circuit; where depends on the rates the threads reached.
    summary = re.search(r"^adapted circuit: \d+ nodes, \d+ edges, depth \d+; .*?\n((?:  .*\n)+)", demo.stdout, re.M)
    placed = re.sub(r"^ +(depth \d+ \(\d+(-\d+)? changes/s\): )?", "", summary[1], flags=re.M)
    leaves = {"sunny", "cloudy", "foggy", "alarm_cause_0", "-alarm_cause_0"} | {
        sign + atom for room in ("kitchen", "hall") for sign in ("", "-")
        for atom in (f"smoke({room})", f"temp_{room}_gt_50", f"fire_cause_0({room})", f"fire_cause_1({room})")}
    assert sorted(re.split(r"[,\s]+", placed.strip())) == sorted(leaves)
    # The second levels line is the kitchen's. Its replayed rates against the bins up to 5, 10, 15,
    # 20 and above: smoke (40/s) in the fastest, temperature (8/s) one slower, weather (2/s) and the
    # constant causes the slowest.
    kitchen_levels = "[0, 0, 1, 1" + ", 2" * 9 + "]"
    assert demo.stdout.split("levels per leaf:\n")[2].startswith(kitchen_levels + "\n")

    # The picture fits a screen and names its leaves; no leaf is left as its index (L8).
    svg = (tmp_path / "sensor_fusion.svg").read_text(encoding="utf-8")
    width, height = map(int, re.search(r'<svg width="(\d+)pt" height="(\d+)pt"', svg).groups())
    assert width <= 1500 and height <= 1500
    texts = " ".join(re.findall(r"<text[^>]*>([^<]*)</text>", svg))
    assert "before adapt" in texts and "after adapt" in texts
    assert "smoke(kitchen)" in texts and "fire_cause_1(kitchen)" in texts
    assert not re.search(r"\bL\d+\b", texts)

    by_hand = run([str(ROOT / "examples" / "reactive_circuit.py")], tmp_path)
    assert (by_hand.returncode, by_hand.stderr) == (0, "")
