"""A process pinned to two CPUs: worker counts stay within its mask, and nothing reaches the
standard error.

Whatever count a call asks for ('auto', the default cap, a count above the cores), the pools
never ask the thread runtime for more workers than the process may run on (the runtime would
complain on the standard error), the reports give the count that ran, and the results are the
same for every count. Each scenario runs in a child interpreter pinned to the first two CPUs
of this process's mask before the module is imported.
"""

import json
import os
import pathlib
import subprocess
import sys

HERE = pathlib.Path(__file__).resolve().parent

PIN = """
import os, sys
os.sched_setaffinity(0, sorted(os.sched_getaffinity(0))[:2])
"""

COUNTS = PIN + r"""
import json
import numpy as np
sys.path.insert(0, sys.argv[1])
import supernodal_helpers as h
import tovek._tovek as m

a = h.convection_diffusion(20)
low = h.lower(h.laplacian(20))
b = np.arange(a.shape[0], dtype=float)
roads = {
    "lu": lambda **kw: m.lu_factor(*h.arrays(a), **kw),
    "ldlt": lambda **kw: m.ldlt_factor(*h.arrays(low), **kw),
    "auto": lambda **kw: m.auto_factor(*h.arrays(a), **kw),
}
budgets = {"default": {}, "auto": {"threads": "auto"}, "64": {"threads": 64},
           "2**40": {"threads": 2**40}, "auto, 64": {"threads": ("auto", 64)},
           "all": {"threads": 0}}
out = {"cpus": len(os.sched_getaffinity(0))}
for road, factor in roads.items():
    for label, kw in budgets.items():
        f = factor(**kw)
        out[f"{road} {label}"] = [f.diagnostics()["threads"], f.solve(b).tobytes().hex()]
# The calibration measures its speedup on the cores the process may run on.
out["calibration"] = [m.install_diagnose()["speedup_threads"], ""]
print(json.dumps(out))
"""


def test_worker_counts_stay_within_the_mask_and_results_do_not_change(tmp_path):
    tmp_path.chmod(0o700)
    env = dict(os.environ, TVK_CALIB_CACHE=str(tmp_path))

    done = subprocess.run([sys.executable, "-c", COUNTS, str(HERE)], env=env,
                          capture_output=True, text=True, timeout=600)

    assert done.returncode == 0, done.stderr
    assert done.stderr == ""
    out = json.loads(done.stdout)
    cpus = out.pop("cpus")
    for label, (threads, _) in out.items():
        assert 1 <= threads <= cpus, label
    for road in ["lu", "ldlt", "auto", "calibration"]:
        assert len({x for label, (_, x) in out.items() if label.startswith(road)}) == 1, road


SUITE = PIN + """
import pytest
sys.exit(pytest.main(sys.argv[1:]))
"""

# Every file of the suite but those whose cases run scripts in children of their own (the exit
# and calibration scenarios, and this file).
LEFT_OUT = ["test_exit.py", "test_calibration.py", "test_cpu_mask.py"]


def test_the_suite_on_two_cpus_writes_nothing_to_the_standard_error():
    # Capturing at the level of Python's streams only: whatever the module or its runtime
    # writes to the error descriptor reaches this process.
    args = ["-q", "-p", "no:cacheprovider", "--capture=sys",
            *(f"--ignore={name}" for name in LEFT_OUT), "."]

    done = subprocess.run([sys.executable, "-c", SUITE, *args], cwd=HERE, capture_output=True,
                          text=True, timeout=1800)

    assert done.returncode == 0, done.stdout[-4000:]
    assert done.stderr == ""
