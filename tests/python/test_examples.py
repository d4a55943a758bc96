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
    assert "closed form" in demo.stdout and (tmp_path / "sensor_fusion.svg").exists()
    by_hand = run([str(ROOT / "examples" / "reactive_circuit.py")], tmp_path)
    assert (by_hand.returncode, by_hand.stderr) == (0, "")
