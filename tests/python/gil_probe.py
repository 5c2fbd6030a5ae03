"""Whether a call lets other Python threads run while it works."""

import sys
import threading
import time


def gil_was_released_during(work):
    """True when another Python thread got to run while `work()` ran.

    With a long switch interval the calling thread never gives the GIL up by itself, so a
    helper thread that is already waiting for it can only run inside a call that releases it.
    """
    ran, ready = [], threading.Event()

    def helper():
        ready.wait()
        ran.append(True)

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
        released = bool(ran)
    finally:
        sys.setswitchinterval(old)
        thread.join()
    return released
