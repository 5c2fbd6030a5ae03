"""Interpreter exit while a daemon thread is inside a call of the module.

While the interpreter finalises it ends every other thread that asks for the GIL back; a thread
inside a solve, a factorization, a refactorization or a call into SciPy meets that when its call
returns. The process must exit normally whatever such a thread is doing, also when its pool's
workers are inside a dense kernel as the exit begins (the libraries unload after the exit).
"""

import concurrent.futures
import os

import pytest

from capped import HEADROOM, run_capped

SCRIPT = """
import sys, threading, time
import numpy as np
import scipy.sparse as sp
import tovek._tovek as m

# A tridiagonal matrix large enough that each call spends most of its time in the core.
n = 100_000
a = sp.diags([np.full(n - 1, -1.0), np.full(n, 4.0), np.full(n - 1, -1.0)], [-1, 0, 1],
             format="csc")
args = (n, a.indptr.astype(np.int64), a.indices.astype(np.int64), a.data)
f = m.klu_factor(*args)
sym = m.analyze_klu(*args)
b = np.ones(n)
calls = {
    "solve": lambda: f.solve(b),
    "solve refined": lambda: f.solve(b, refine=1),
    "solve_transpose": lambda: f.solve_transpose(b),
    "solve_many": lambda: f.solve_many(np.ones((n, 2))),
    "refactor": lambda: f.refactor(a.data),
    "refactor with a SciPy matrix": lambda: f.refactor(a),
    "klu_factor": lambda: m.klu_factor(*args),
    "analyze_klu": lambda: m.analyze_klu(*args),
    "KluSymbolic.factor": lambda: sym.factor(a.data),
    "the L getter": lambda: f.L,
}
call = calls[sys.argv[1]]


def forever():
    while True:
        call()


threading.Thread(target=forever, daemon=True).start()
time.sleep(0.2)
print("main done", flush=True)
"""

CALLS = ["solve", "solve refined", "solve_transpose", "solve_many", "refactor",
         "refactor with a SciPy matrix", "klu_factor", "analyze_klu", "KluSymbolic.factor",
         "the L getter"]


@pytest.mark.parametrize("call", CALLS)
def test_exit_with_a_daemon_thread_inside_a_call(call):
    done = run_capped(SCRIPT, call, timeout=60)

    assert done.returncode == 0, done.stderr
    assert done.stdout == "main done\n"
    assert "terminate" not in done.stderr and "FATAL" not in done.stderr


FACTOR_SCRIPT = """
import os, sys, threading, time
import numpy as np
import scipy.sparse as sp

# A private cache directory of its own: the calibration measures in every run.
os.environ["TVK_CALIB_CACHE"] = sys.argv[2]
import tovek._tovek as m

# The 7-point Laplacian of a 24^3 grid: each factorization spends its time in dense kernels
# on two workers (the pool's entry thread and one worker).
k = 24
t = sp.diags([-np.ones(k - 1), 2 * np.ones(k), -np.ones(k - 1)], [-1, 0, 1])
i = sp.identity(k)
a = sp.csc_matrix(sp.kron(sp.kron(t, i), i) + sp.kron(sp.kron(i, t), i)
                  + sp.kron(sp.kron(i, i), t))
a.sort_indices()
low = sp.csc_matrix(sp.tril(a))
low.sort_indices()


def arrays(x):
    return x.shape[0], x.indptr.astype(np.int64), x.indices.astype(np.int64), x.data


full, lower = arrays(a), arrays(low)
calls = {
    "lu_factor": lambda: m.lu_factor(*full, threads=2),
    "ldlt_factor": lambda: m.ldlt_factor(*lower, threads=2),
    "auto_factor": lambda: m.auto_factor(*full, threads=2),
    "Auto.refactor": lambda: factor.refactor(a.data),
    "install_diagnose": m.install_diagnose,
}
if sys.argv[1] == "Auto.refactor":
    factor = m.auto_factor(*full, threads=2)
call = calls[sys.argv[1]]


def forever():
    while True:
        call()


threading.Thread(target=forever, daemon=True).start()
time.sleep(0.3)
print("main done", flush=True)
"""

RUNS = 40

# The factorizations reserve address space they rarely touch, and more of it the more cores they
# run on: every worker thread has its stack and its per-thread heaps, and each analysis runs on an
# entry thread whose stack is 32 KiB per column (1 GiB for the calibration's grid of 32768
# columns). A full calibration on eight cores maps about 5 GiB, of which less than 200 MiB is
# ever resident.
FACTOR_HEADROOM = HEADROOM + len(os.sched_getaffinity(0)) * (1 << 30)


@pytest.mark.parametrize("call", ["lu_factor", "ldlt_factor", "auto_factor", "Auto.refactor",
                                  "install_diagnose"])
def test_exit_with_a_daemon_thread_inside_a_factorization(call, tmp_path):
    def run(index):
        cache = tmp_path / str(index)
        cache.mkdir(mode=0o700)
        return run_capped(FACTOR_SCRIPT, call, str(cache), timeout=120,
                          headroom=FACTOR_HEADROOM)

    with concurrent.futures.ThreadPoolExecutor(max_workers=6) as runner:
        done = list(runner.map(run, range(RUNS)))

    failed = [(d.returncode, d.stdout, d.stderr[-400:]) for d in done
              if d.returncode != 0 or d.stdout != "main done\n" or d.stderr]
    assert failed == []
