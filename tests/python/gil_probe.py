"""Running Python code on another thread exactly while a call has released the GIL."""

import sys
import threading
import time


def during(work, probe, tries=1):
    """Runs `work()` here and `probe()` on a helper thread that can only get to run while `work`
    has released the GIL. Returns (inside, outcome): whether the probe ran before `work`
    returned, and what it returned or raised.

    With a long switch interval the calling thread never gives the GIL up by itself, so the
    helper, already queued for the GIL, runs at the first release inside `work`. `work` should
    take a few milliseconds at least, so that the helper is scheduled before it ends. On a busy
    machine the helper may still wake only after a short `work` has ended: `tries` runs the pair
    again, up to that many times in all, while the probe got in only afterwards. Pass it only
    where `work` and `probe` are harmless to repeat.
    """
    for _ in range(tries):
        inside, outcome = _once(work, probe)
        if inside:
            break
    return inside, outcome


def _once(work, probe):
    outcome, ready = [], threading.Event()

    def helper():
        ready.wait()
        try:
            outcome.append(probe())
        except Exception as e:  # the outcome under test
            outcome.append(e)

    thread = threading.Thread(target=helper)
    old = sys.getswitchinterval()
    sys.setswitchinterval(100.0)
    try:
        thread.start()
        ready.set()
        t = time.perf_counter()
        while time.perf_counter() - t < 0.02:  # let the helper queue up for the GIL
            pass
        work()
        inside = bool(outcome)
    finally:
        sys.setswitchinterval(old)
        thread.join()
    return inside, outcome[0]


def gil_was_released_during(work):
    """True when another Python thread got to run while `work()` ran."""
    return during(work, lambda: None, tries=5)[0]
