"""Interpreter exit while a daemon thread is inside a call of the module.

While the interpreter finalises it ends every other thread that asks for the GIL back; a thread
inside a solve, a factorization, a refactorization or a call into SciPy meets that when its call
returns. The process must exit normally whatever such a thread is doing.
"""

import pytest

from capped import run_capped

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
