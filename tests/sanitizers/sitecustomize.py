"""Run at the start of every Python that scripts/sanitized-pytest starts under ThreadSanitizer
(this directory is first on PYTHONPATH there).

ThreadSanitizer starts a thread of its own along with the process's first other thread, and keeps
it: a test that compares the process's threads before and after its own calls would count it.
One thread started and joined here makes it start before any test counts."""
import threading

_first = threading.Thread(target=lambda: None)
_first.start()
_first.join()
