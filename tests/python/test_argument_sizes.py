"""Arguments whose size disagrees with the call, for every entry point that takes arrays:
zero-stride views that claim far more elements than they hold, and real arrays far longer than
the factor or pattern they are given with; and Krylov settings that ask for a basis or a
recycle space far larger than the system can use, whose workspace grows only with the steps
taken.

Every length and shape is checked before anything sized by the argument is copied or allocated,
so each such call fails at once with its usual error and grows the process by no more than its
legitimate output. The calls run in one child process under an address-space cap (a copy of a
view of 2^37 values would otherwise take the machine); the child measures the growth of the peak
resident set of each call from a peak reset just before it.
"""

import json

import numpy as np
import pytest

from capped import run_capped

N, NNZ = 5, 13  # the tridiagonal test matrix of the child
VIEW = 2**37  # elements claimed by a zero-stride view: 1 TiB of float64
LONG = 2**23  # elements of a real oversized array: 64 MiB of float64
GROWTH_LIMIT_KIB = 16 * 1024  # far below the 64 MiB one stray copy of a long array costs
DTYPES = ["float64", "complex128", "float32", "complex64"]

NOT_CONTIGUOUS = ("TypeError", "The given array is not contiguous")


def mismatch(expected, got):
    return ("RuntimeError", f"dimension mismatch: expected {expected}, got {got}")


def no_memory(cols, dtype):
    size = N * cols * np.dtype(dtype).itemsize
    return ("MemoryError", f"cannot allocate {size} bytes for the copy of 'rhs' "
                           f"({N} x {cols} {dtype} values)")


def cases():
    """(id, setup, call, (error type, message)): `setup` builds the argument `x` before the
    measurement starts; `call` uses it. `f[d]`, `sym[d]` and `z(d)` (one value of dtype d)
    come from the child."""
    view = f"np.broadcast_to(z('{{d}}'), ({VIEW},))"
    table = []
    for d in DTYPES:
        def add(name, setup, call, outcome):
            table.append((f"{name}-{d}", setup.format(d=d), call.format(d=d), outcome))

        add("solve view", view, "f['{d}'].solve(x)", mismatch(N, VIEW))
        add("solve_transpose view", view, "f['{d}'].solve_transpose(x)", mismatch(N, VIEW))
        add("solve_many tall view", f"np.broadcast_to(z('{{d}}'), ({VIEW}, 1))",
            "f['{d}'].solve_many(x)", mismatch(N, VIEW))
        add("solve_many square view", f"np.broadcast_to(z('{{d}}'), ({2**20}, {2**20}))",
            "f['{d}'].solve_many(x)", mismatch(N * 2**20, 2**40))
        # The right height and more columns than any address space holds: the copy is
        # refused with its size.
        add("solve_many wide view", f"np.broadcast_to(z('{{d}}'), ({N}, {2**56}))",
            "f['{d}'].solve_many(x)", no_memory(2**56, d))
        add("refactor view", view, "f['{d}'].refactor(x)",
            ("ValueError", f"data length {VIEW} does not match the factored pattern nnz {NNZ}"))
        add("klu_factor data view", view, "m.klu_factor(N, indptr, indices, x)", NOT_CONTIGUOUS)
        add("KluSymbolic.factor view", view, "sym.factor(x)", NOT_CONTIGUOUS)
        add("lower_triangle data view", view, "m.lower_triangle(N, indptr, indices, x)",
            NOT_CONTIGUOUS)

    def add(name, setup, call, outcome):
        table.append((name, setup, call, outcome))

    long = f"np.ones({LONG})"
    add("solve refined view", f"np.broadcast_to(1.0, ({VIEW},))", "f['float64'].solve(x, refine=2)",
        mismatch(N, VIEW))
    # Within the cap's reach: the system refuses the memory, and the error says how much.
    add("solve_many wide view beyond the cap", f"np.broadcast_to(1.0, ({N}, {2**28}))",
        "f['float64'].solve_many(x)", no_memory(2**28, "float64"))
    add("solve long", long, "f['float64'].solve(x)", mismatch(N, LONG))
    add("solve refined long", long, "f['float64'].solve(x, refine=1)", mismatch(N, LONG))
    add("solve_transpose long", long, "f['float64'].solve_transpose(x)", mismatch(N, LONG))
    add("solve_many long", f"np.ones(({LONG}, 1))", "f['float64'].solve_many(x)",
        mismatch(N, LONG))
    add("refactor long", long, "f['float64'].refactor(x)",
        ("ValueError", f"data length {LONG} does not match the factored pattern nnz {NNZ}"))
    add("klu_factor long data", long, "m.klu_factor(N, indptr, indices, x)",
        ("ValueError", f"data length {LONG} does not match the pattern nnz {NNZ}"))
    add("analyze_klu long data", long, "m.analyze_klu(N, indptr, indices, x)",
        ("ValueError", f"data length {LONG} does not match the pattern nnz {NNZ}"))
    add("KluSymbolic.factor long data", long, "sym.factor(x)",
        ("ValueError", f"data length {LONG} does not match the pattern nnz {NNZ}"))
    add("klu_factor long indptr", f"np.zeros({LONG}, np.int64)",
        "m.klu_factor(N, x, indices, values)",
        ("ValueError", f"indptr has length {LONG}, expected n + 1 = {N + 1}"))
    add("klu_factor indptr view", f"np.broadcast_to(np.int64(0), ({VIEW},))",
        "m.klu_factor(N, x, indices, values)", NOT_CONTIGUOUS)
    add("klu_factor huge n", "None", "m.klu_factor(2**62, indptr, indices, values)",
        ("ValueError", f"indptr has length {N + 1}, expected n + 1 = {2**62 + 1}"))
    add("lower_triangle long data", long, "m.lower_triangle(N, indptr, indices, x)",
        ("ValueError", "lower_triangle: malformed CSC arrays"))
    add("Settings scaling view", f"np.broadcast_to(1.0, ({VIEW},))", "m.Settings(scaling=x)",
        NOT_CONTIGUOUS)
    add("memory_plan huge nrhs", "None", "sym.memory_plan(nrhs=2**64 - 1)", None)
    ones = "np.ones(N)"
    for size in (2**24, 2**40):
        budget = f"maxit={size}, restart={size}"
        add(f"gmres_plain basis {size}", "None",
            f"m.gmres_plain(N, indptr, indices, values, {ones}, {budget})", None)
        add(f"gmres_block_plain basis {size}", "None",
            f"m.gmres_block_plain(N, indptr, indices, values, np.ones((N, 2)), {budget})", None)
        add(f"recycled gmres basis and space {size}", f"f['float64'].recycle({size})",
            f"f['float64'].gmres({ones}, {budget}, recycle=x)", None)
    return table


SCRIPT = """
import json, re, resource, sys
import numpy as np
import scipy.sparse as sp
import tovek._tovek as m

N = 5
a = sp.diags([np.full(N - 1, -1.0), np.full(N, 4.0), np.full(N - 1, -1.0)], [-1, 0, 1],
             format="csc")
indptr, indices, values = a.indptr.astype(np.int64), a.indices.astype(np.int64), a.data
z = lambda d: np.ones(1, d)[0]
f = {d: m.klu_factor(N, indptr, indices, values.astype(d))
     for d in ["float64", "complex128", "float32", "complex64"]}
sym = m.analyze_klu(N, indptr, indices, values)
# Lazy imports and first-use pools happen here, not inside a measured call.
for g in f.values():
    g.solve_many(np.ones((N, 2), g.dtype)); g.solve(np.ones(N, g.dtype), refine=1)
    g.solve_transpose(np.ones(N, g.dtype)); g.refactor(values.astype(g.dtype)); g.L
sym.factor(values); sym.memory_plan(); m.lower_triangle(N, indptr, indices, values)


def peak_kib():
    with open("/proc/self/status") as status:
        return int(re.search(r"VmHWM:\\s+(\\d+) kB", status.read()).group(1))


def reset_peak():
    try:
        with open("/proc/self/clear_refs", "w") as refs:
            refs.write("5")
    except OSError:
        pass  # then growth counts from the highest peak so far, a weaker bound


results = {}
for name, setup, call in json.loads(sys.argv[1]):
    x = eval(setup)
    reset_peak()
    before = peak_kib()
    try:
        eval(call)
        outcome = None
    except Exception as e:
        outcome = [type(e).__name__, str(e)]
    results[name] = {"outcome": outcome, "growth_kib": peak_kib() - before}
    del x
print(json.dumps(results))
"""

CASES = cases()


@pytest.fixture(scope="module")
def results():
    done = run_capped(SCRIPT, json.dumps([c[:3] for c in CASES]), timeout=300)
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout)


@pytest.mark.parametrize("name, setup, call, outcome", CASES, ids=[c[0] for c in CASES])
def test_sizes_are_checked_before_any_copy(results, name, setup, call, outcome):
    got = results[name]

    assert got["outcome"] == (list(outcome) if outcome else None)
    assert got["growth_kib"] < GROWTH_LIMIT_KIB
