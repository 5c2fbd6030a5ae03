"""Fuzzing of the module's entry points with values, right-hand sides and settings at their
extremes, each case in a child process of its own.

Every case is drawn from (seed, case number) alone: an entry point (LU, L D L^T, KLU, the
automatic path with a refactorization, the plain Krylov methods and GMRES preconditioned by a
factor), a small matrix (random, grid, circuit, symmetric, with a zero column, duplicates or
unsorted rows, orders 0 to 60), a value change (NaN, infinities, subnormal, huge and tiny
scales, mixed magnitudes), a right-hand side (ordinary, zero, tiny, huge, several columns) and a
few settings set to the extremes their parsers accept. A child runs one case under an address
space cap and a time limit and reports one of:

  ok        a correct answer, or a clean refusal (a Python exception: ValueError, RuntimeError,
            MemoryError, ...)
  wrong     success reported with a bad answer: a backward error above the tolerance of the
            dtype (unless perturbed pivots or a warning naming possible inaccuracy said so), a non-finite solution from finite input, or a Krylov result that claims
            convergence its true residual denies

and the parent adds what the child could not report:

  crash     the child died by a signal or exited without a report
  hang      the child outlived the time limit and was killed
  kill      the child was killed by someone else (SIGKILL: the kernel's out-of-memory killer)

The summary counts outcomes by category and entry point, lists the failing cases, and the exit
status is 1 when any case failed. One case runs in this process, verbosely, with --case.

    python tests/fuzz/fuzz.py --cases 3000 --seed 1 -j 6
    python tests/fuzz/fuzz.py --seed 1 --case 1234
"""

import argparse
import collections
import math
import multiprocessing as mp
import os
import pathlib
import re
import resource
import signal
import sys
import time
import traceback

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent.parent / "bench"))  # circuit_gen
sys.path.insert(0, str(HERE))  # this file as the module `fuzz`, for the children

CATEGORIES = ["ok", "wrong", "crash", "hang", "kill"]
FAILURES = CATEGORIES[1:]
ENTRIES = ["lu", "lu_analysis", "ldlt", "klu", "auto", "krylov", "krylov_factor"]
DTYPES = ["float64", "float32", "complex128", "complex64"]
INTS = [0, 1, -1, 2**31, 2**32 - 1, 2**63 - 1, 2**64 - 1]
FLOATS = [0.0, -1.0, 1e-300, 2.0**31, 1e300, math.nan, math.inf, -math.inf]
# Settings whose purpose is an approximate factor: a refusal or a solve is fine, any accuracy.
APPROXIMATE = {"preconditioner", "drop_tol"}
# Python exceptions that count as a clean refusal.
REFUSALS = (ValueError, TypeError, OverflowError, RuntimeError, MemoryError, ZeroDivisionError)


# --- case generation ------------------------------------------------------------------------

def _rng(seed, index):
    import numpy as np
    return np.random.default_rng([seed, index])


def _canonical(a):
    a = a.tocsc()
    a.sum_duplicates()
    a.sort_indices()
    return a


def _matrix(rng, kind, n, dtype):
    """A square CSC matrix of the given family (float64 or complex128 values before the dtype
    cast), and whether its values are symmetric."""
    import numpy as np
    import scipy.sparse as sp
    complex_type = np.dtype(dtype).kind == "c"

    def values(size):
        v = rng.standard_normal(size)
        if complex_type:
            v = v + 1j * rng.standard_normal(size)
        return v

    if n == 0:
        return sp.csc_matrix((0, 0), dtype=dtype), True
    if kind == "circuit" and n >= 16:
        from circuit_gen import circuit
        return circuit(n, seed=int(rng.integers(1 << 30)), dtype=dtype, omega=1.0), False
    if kind == "grid":
        k = max(1, int(round(math.sqrt(n))))
        t = sp.diags([-1.0, 2.0, -1.0], [-1, 0, 1], shape=(k, k))
        e = sp.identity(k)
        a = sp.kron(t, e) + sp.kron(e, t) + 0.1 * sp.identity(k * k)
        return _canonical(a.astype(dtype)), True
    density = min(1.0, float(rng.uniform(1.0, 5.0)) / n)
    a = sp.random(n, n, density=density, random_state=int(rng.integers(1 << 30)), format="csc")
    a.data = values(a.nnz)
    if kind in ("symmetric", "grid", "circuit"):
        a = a + a.T
        a = a + sp.diags(np.abs(values(n)) + n)
        return _canonical(a.astype(dtype)), True
    dominant = kind != "indefinite"
    a = a + sp.diags(values(n) + (n if dominant else 0))
    return _canonical(a.astype(dtype)), False


def _change_values(rng, change, a):
    """The matrix `a` with its values changed by `change` (the pattern kept)."""
    import numpy as np
    a = a.copy()
    if a.nnz == 0:
        return a
    d = a.data
    pick = int(rng.integers(a.nnz))
    if change == "nan":
        d[pick] = np.nan
    elif change == "inf":
        d[pick] = np.inf
    elif change == "-inf":
        d[pick] = -np.inf
    elif change == "subnormal scale":
        d *= 1e-310 if d.dtype in (np.float64, np.complex128) else 1e-40
    elif change == "subnormal entry":
        d[pick] = 1e-310 if d.dtype in (np.float64, np.complex128) else 1e-40
    elif change == "huge scale":
        d *= 1e300 if d.dtype in (np.float64, np.complex128) else 1e36
    elif change == "tiny scale":
        d *= 1e-300 if d.dtype in (np.float64, np.complex128) else 1e-36
    elif change == "zero column":
        c = int(rng.integers(a.shape[0]))
        d[a.indptr[c]:a.indptr[c + 1]] = 0
    elif change == "mixed magnitudes":
        # Within reach of the dtype: the solution of a float32 system spread over 60 decades
        # need not be representable at all.
        decades = 30 if d.dtype in (np.float64, np.complex128) else 6
        d *= (10.0 ** rng.uniform(-decades, decades, a.nnz)).astype(d.real.dtype)
    elif change == "ones":
        d[:] = 1
    return a


def _rhs(rng, kind, n, dtype):
    import numpy as np
    shape = (n, 3) if kind == "three columns" else (n,)
    b = rng.standard_normal(shape)
    if np.dtype(dtype).kind == "c":
        b = b + 1j * rng.standard_normal(shape)
    b = b.astype(dtype)
    single = np.dtype(dtype) in (np.float32, np.complex64)
    if kind == "zero":
        b[...] = 0
    elif kind == "tiny":
        b *= 1e-40 if single else 1e-170
    elif kind == "huge":
        b *= 1e30 if single else 1e300
    elif kind == "nan" and n > 0:
        b.flat[0] = np.nan
    return b


def _settings(rng, kinds, count):
    """`count` settings among `kinds` ({name: int or float}), each at an extreme of its kind."""
    names = sorted(kinds)
    out = {}
    for _ in range(count):
        name = names[int(rng.integers(len(names)))]
        extremes = INTS if kinds[name] is int else FLOATS
        out[name] = extremes[int(rng.integers(len(extremes)))]
    return out


_SETTING_KINDS = {}
_KLU_KINDS = {}


def _setting_kinds():
    import tovek._tovek as m
    if not _SETTING_KINDS:
        for name, v in m.Settings().to_dict().items():
            if type(v) in (int, float):
                _SETTING_KINDS[name] = type(v)
        _SETTING_KINDS["drop_tol"] = float
        for name, v in m.KluSettings().to_dict().items():
            if type(v) in (int, float):
                _KLU_KINDS[name] = type(v)
    return _SETTING_KINDS, _KLU_KINDS


def make_case(seed, index):
    """The case (seed, index): a dict of everything the run needs."""
    import numpy as np
    rng = _rng(seed, index)
    kinds, klu_kinds = _setting_kinds()
    entry = ENTRIES[int(rng.integers(len(ENTRIES)))]
    dtype = DTYPES[int(rng.integers(len(DTYPES)))]
    n = int(rng.choice([0, 1, 2, 3, 5, 8, 12, 20, 30, 45, 60]))
    family = str(rng.choice(["random", "indefinite", "symmetric", "grid", "circuit"]))
    if entry == "ldlt" and family not in ("symmetric", "grid"):
        family = "symmetric"
    a, symmetric = _matrix(rng, family, n, dtype)
    n = a.shape[0]
    change = str(rng.choice(["none"] * 6 + ["nan", "inf", "-inf", "subnormal scale",
                                            "subnormal entry", "huge scale", "tiny scale",
                                            "zero column", "mixed magnitudes", "ones"]))
    rhs_kind = str(rng.choice(["normal"] * 4 + ["zero", "tiny", "huge", "nan",
                                                "three columns"]))
    layout = str(rng.choice(["canonical"] * 8 + ["duplicates", "unsorted"]))
    case = dict(seed=seed, index=index, entry=entry, dtype=dtype, family=family, n=n,
                change=change, rhs=rhs_kind, layout=layout, settings={}, call={})
    # The matrix factored and the one solved (different only after a refactorization).
    case["a0"] = a
    case["a"] = _change_values(rng, change, a)
    case["b"] = _rhs(rng, rhs_kind, n, dtype)
    setting_count = int(rng.choice([0, 0, 1, 1, 2, 3]))
    if entry in ("lu", "lu_analysis", "ldlt", "auto", "krylov_factor"):
        case["settings"] = _settings(rng, kinds, setting_count)
        if entry != "ldlt" and rng.uniform() < 0.15:
            case["settings"]["factor_dtype"] = "float32" if dtype in DTYPES[:2] else "complex64"
    elif entry == "klu":
        case["settings"] = _settings(rng, klu_kinds, setting_count)
    case["call"]["refine"] = int(rng.choice([0, 0, 1, 2, 2**63 - 1]))
    case["call"]["method"] = str(rng.choice(["gmres", "gmres_block", "cocg", "cocr"]))
    case["call"]["tol"] = float(rng.choice([1e-8, 1e-8, 1e-12, 0.0, 1e-300, 1e300, math.nan,
                                            math.inf, -1.0]))
    case["call"]["maxit"] = int(rng.choice([400, 400, 0, 1, 2**16]))
    case["call"]["restart"] = rng.choice([None, None, 1, 3, 2**24, 2**40]) or None
    if case["call"]["restart"] is not None:
        case["call"]["restart"] = int(case["call"]["restart"])
    return case


def describe(case):
    keys = ("entry", "dtype", "family", "n", "change", "rhs", "layout", "settings", "call")
    return " ".join(f"{k}={case[k]}" for k in keys)


# --- one case ------------------------------------------------------------------------------

def _arrays(a, layout):
    """(n, indptr, indices, data) of `a`, with a duplicated or unsorted column when asked."""
    import numpy as np
    n = a.shape[0]
    ptr = a.indptr.astype(np.int64)
    idx = a.indices.astype(np.int64)
    data = a.data.copy()
    if layout == "duplicates" and a.nnz > 0:
        # Split the first entry of the first nonempty column into two halves.
        c = int(np.nonzero(np.diff(ptr))[0][0])
        p = ptr[c]
        idx = np.insert(idx, p, idx[p])
        half = data[p] / 2
        data = np.insert(data, p, half)
        data[p + 1] = data[p + 1] - half
        ptr = ptr.copy()
        ptr[c + 1:] += 1
    elif layout == "unsorted":
        for c in range(n):
            if ptr[c + 1] - ptr[c] >= 2:
                idx[ptr[c]:ptr[c + 1]] = idx[ptr[c]:ptr[c + 1]][::-1].copy()
                data[ptr[c]:ptr[c + 1]] = data[ptr[c]:ptr[c + 1]][::-1].copy()
                break
    return n, ptr, idx, data


def _lower(a):
    import scipy.sparse as sp
    return _canonical(sp.tril(a))


def backward_error(a, x, b):
    """Normwise backward error ‖b − A x‖∞ / (‖A‖∞ ‖x‖∞ + ‖b‖∞), column by column for a block,
    the largest one; formed in extended precision (80-bit long double: its exponent range holds
    every product and sum of 64-bit values), so that no scale of A, x or b overflows or
    underflows. 0 when the denominator is 0."""
    import numpy as np
    ld = np.clongdouble if a.dtype.kind == "c" else np.longdouble
    a = a.tocoo()
    x = np.asarray(x).astype(ld)
    b = np.asarray(b).astype(ld)
    if b.ndim == 1:
        x, b = x[:, None], b[:, None]
    values = a.data.astype(ld)
    r = b.copy()
    for k in range(b.shape[1]):
        np.subtract.at(r[:, k], a.row, values * x[a.col, k])
    row_sums = np.zeros(a.shape[0], dtype=np.longdouble)
    np.add.at(row_sums, a.row, np.abs(values))
    norm_a = row_sums.max(initial=0.0)
    worst = 0.0
    for k in range(b.shape[1]):
        d = norm_a * np.abs(x[:, k]).max(initial=0.0) + np.abs(b[:, k]).max(initial=0.0)
        if d > 0:
            worst = max(worst, float(np.abs(r[:, k]).max(initial=0.0) / d))
    return worst


def column_norms(v):
    """2-norms of the columns of v (or of the vector v) in 64 bits, scaled first so that no
    square underflows or overflows."""
    import numpy as np
    v = np.asarray(v)
    scale = np.abs(v).max(axis=0) if v.size else np.zeros(v.shape[1:])
    safe = np.where((scale > 0) & np.isfinite(scale), scale, 1.0)
    return np.linalg.norm(v / safe, axis=0) * safe


def representable(a, b, dtype, shifted=False):
    """Whether A x = b has a solution whose entries the dtype holds as normal numbers, with a
    margin of 2^10 from either end of its range (nonzero entries only); with `shifted`, once
    multiplied by some power of two (a lower-precision factor solves b scaled into its range).
    The solution comes from a dense solve in 64 bits of A and b each scaled by its largest
    magnitude, its scale kept apart as a power of two, so that the test itself neither
    overflows nor underflows."""
    import numpy as np
    wide = np.complex128 if a.dtype.kind == "c" else np.float64
    dense = a.astype(wide).toarray()
    rhs = np.asarray(b).astype(wide)
    sa, sb = np.abs(dense).max(initial=0.0), np.abs(rhs).max(initial=0.0)
    if not (np.isfinite(sa) and np.isfinite(sb)) or sa == 0:
        return False
    if sb == 0:
        return True  # x = 0
    ea, eb = math.frexp(sa)[1], math.frexp(sb)[1]
    try:
        y = np.linalg.solve(np.ldexp(dense.real, -ea) + (1j * np.ldexp(dense.imag, -ea)
                                                        if dense.dtype.kind == "c" else 0),
                            np.ldexp(rhs.real, -eb) + (1j * np.ldexp(rhs.imag, -eb)
                                                      if rhs.dtype.kind == "c" else 0))
    except np.linalg.LinAlgError:
        return False
    magnitudes = np.abs(y[y != 0])
    if not np.isfinite(magnitudes).all():
        return False
    if magnitudes.size == 0:
        return True
    info = np.finfo(np.dtype(dtype))
    lo = math.log2(magnitudes.min()) + eb - ea
    hi = math.log2(magnitudes.max()) + eb - ea
    if shifted:
        return hi - lo < math.log2(info.max) - math.log2(info.tiny) - 20
    return lo > math.log2(info.tiny) + 10 and hi < math.log2(info.max) - 10


def tolerance(dtype):
    import numpy as np
    return 1e-3 if np.dtype(dtype) in (np.float32, np.complex64) else 1e-8


def _direct(case, m):
    """Factor and solve on a direct entry point: (x, matrix solved, approximate)."""
    import scipy.sparse as sp
    a, b, s = case["a"], case["b"], dict(case["settings"])
    refine = case["call"]["refine"]
    approximate = bool(APPROXIMATE & set(s))
    entry = case["entry"]
    if entry == "ldlt":
        # The symmetric matrix whose lower triangle is factored.
        low = _lower(a)
        f = m.ldlt_factor(*_arrays(low, case["layout"]), **s)
        a = _canonical(low + low.T - sp.diags(low.diagonal()))
    elif entry == "lu":
        f = m.lu_factor(*_arrays(a, case["layout"]), **s)
    elif entry == "lu_analysis":
        n, ptr, idx, data = _arrays(a, case["layout"])
        f = m.analyze_lu(n, ptr, idx, data, **s).factor(data)
    elif entry == "klu":
        f = m.klu_factor(*_arrays(a, case["layout"]), settings=m.KluSettings(**s))
    else:  # auto: factor the unchanged values, then refactor with the changed ones
        f = m.auto_factor(*_arrays(case["a0"], case["layout"]), **s)
        n, ptr, idx, data = _arrays(a, case["layout"])
        f.refactor(data)
    if getattr(f, "n_perturbed", 0):
        approximate = True  # perturbed pivots are reported, not silent
    if any("may be inaccurate" in w for w in f.diagnostics().get("warnings", [])):
        approximate = True  # a factor that warns of lost accuracy is reported, not silent
    if b.ndim == 2:
        x = f.solve_many(b)
    else:
        x = f.solve(b, refine=refine)
    return x, a, approximate


def _krylov(case, m):
    """A Krylov solve: (result, matrix, tolerance asked)."""
    a, b = case["a"], case["b"]
    c = case["call"]
    method = c["method"]
    if b.ndim == 2 and method != "gmres_block":
        b = b[:, 0].copy()
    if b.ndim == 1 and method == "gmres_block":
        b = b.reshape(-1, 1).copy()
    args = _arrays(a, case["layout"])
    kw = dict(tol=c["tol"], maxit=c["maxit"])
    if method.startswith("gmres"):
        kw["restart"] = c["restart"]
    if case["entry"] == "krylov":
        result = getattr(m, method + "_plain")(*args, b, **kw)
    else:  # the factor's kept matrix is the operator
        f = m.lu_factor(*args, **case["settings"])
        result = getattr(f, method)(b, **kw)
    return result, a, b, c["tol"]


def run_case(case, verbose=False):
    """Runs one case in this process: ("ok", note) or ("wrong", detail)."""
    import numpy as np
    import tovek._tovek as m
    finite_input = bool(np.isfinite(case["a"].data).all() and np.isfinite(case["b"]).all())
    try:
        with np.errstate(all="ignore"):
            if case["entry"].startswith("krylov"):
                result, a, b, tol = _krylov(case, m)
                x = result.x
                if not result.converged:
                    return "ok", f"not converged ({result.stop})"
                if not np.isfinite(x).all():
                    return "wrong", "converged with a non-finite iterate"
                wide = np.complex128 if a.dtype.kind == "c" else np.float64
                bb = b.astype(wide)
                r = bb - a.astype(wide) @ x.astype(wide)
                nb = column_norms(bb)
                if np.all(nb == 0):
                    return ("ok", "zero rhs") if np.all(x == 0) else \
                        ("wrong", "zero rhs gives a nonzero iterate")
                if np.any(nb == 0) or not np.all(np.isfinite(nb)):
                    return "ok", "rhs norm outside the range of the check"
                true = float(np.max(column_norms(r) / nb))
                slack = 1e3 * np.finfo(np.dtype(case["dtype"])).eps
                if math.isfinite(tol) and not true <= max(tol, 0.0) * 10 + slack:
                    return "wrong", (f"converged, true relative residual {true:.3g} "
                                     f"(tol {tol}, reported {result.final_res})")
                return "ok", f"converged, true residual {true:.3g}"
            x, a, approximate = _direct(case, m)
    except REFUSALS as e:
        if verbose:
            traceback.print_exc()
        return "ok", f"refused: {type(e).__name__}: {str(e)[:120]}"
    x = np.asarray(x)
    b = case["b"]
    # The matrix solved: for L D L^T the symmetric one of the lower triangle, which never reads
    # a value placed above the diagonal.
    finite_input = bool(np.isfinite(a.data).all() and np.isfinite(b).all())
    if not np.isfinite(a.data).all():
        return "wrong", "success on a matrix with non-finite values"
    # A factor in the lower-precision twin can only hold a solution whose spread of magnitudes
    # that precision holds.
    held = case["settings"].get("factor_dtype", case["dtype"])
    if not np.isfinite(x).all():
        if finite_input and representable(a, b, case["dtype"]) and \
                representable(a, b, held, shifted=True):
            return "wrong", "success with a non-finite solution from finite input"
        return "ok", "non-finite solution, none to be had in the dtype"
    if not np.isfinite(b).all():
        return "ok", "finite solution of a non-finite right-hand side"
    with np.errstate(all="ignore"):
        omega = backward_error(a, x, b)
    if approximate:
        return "ok", f"approximate factor, backward error {omega:.3g}"
    # A factor in the lower-precision twin answers to that precision's tolerance.
    if not omega <= tolerance(held):
        if not representable(a, b, case["dtype"]):
            return "ok", f"backward error {omega:.3g}, no normal solution in the dtype"
        return "wrong", f"backward error {omega:.3g}"
    return "ok", f"backward error {omega:.3g}"


# --- children --------------------------------------------------------------------------------

def _cap_memory(headroom):
    with open("/proc/self/status") as status:
        mapped = int(re.search(r"VmSize:\s+(\d+) kB", status.read()).group(1)) * 1024
    resource.setrlimit(resource.RLIMIT_AS, (mapped + headroom, mapped + headroom))


def _child(seed, index, headroom, conn):
    import tovek._tovek as m
    _cap_memory(headroom)
    m.set_log_level("error")  # warnings are expected on these inputs
    try:
        case = make_case(seed, index)
        outcome = run_case(case)
    except BaseException as e:  # an exception in the driver itself, or an unexpected type
        outcome = ("wrong", f"unexpected {type(e).__name__}: {str(e)[:200]}")
    conn.send(outcome)
    conn.close()


def _classify_exit(exitcode):
    if exitcode is not None and exitcode < 0 and -exitcode == signal.SIGKILL:
        return "kill", "killed by SIGKILL"
    if exitcode is not None and exitcode < 0:
        return "crash", f"died by {signal.Signals(-exitcode).name}"
    return "crash", f"exited with status {exitcode} without a report"


def run_all(seed, cases, jobs, timeout, headroom, progress=True):
    from fuzz import _child  # by its module name, which the fork server has loaded
    ctx = mp.get_context("forkserver")
    ctx.set_forkserver_preload(["numpy", "scipy.sparse", "tovek._tovek", "circuit_gen",
                                "fuzz"])
    pending = list(range(cases))
    pending.reverse()
    running = {}
    results = {}
    start = time.monotonic()
    while pending or running:
        while pending and len(running) < jobs:
            index = pending.pop()
            parent, child = ctx.Pipe(duplex=False)
            p = ctx.Process(target=_child, args=(seed, index, headroom, child), daemon=True)
            p.start()
            child.close()
            running[index] = (p, parent, time.monotonic())
        done = []
        for index, (p, conn, began) in running.items():
            if conn.poll():
                try:
                    results[index] = conn.recv()
                except EOFError:
                    continue
                done.append(index)
            elif not p.is_alive():
                p.join()
                if conn.poll():
                    continue  # the report arrived as it ended
                results[index] = _classify_exit(p.exitcode)
                done.append(index)
            elif time.monotonic() - began > timeout:
                p.kill()
                results[index] = ("hang", f"still running after {timeout:g} s")
                done.append(index)
        for index in done:
            p, conn, _ = running.pop(index)
            p.join(5)
            conn.close()
        if progress and done and len(results) % 200 < len(done):
            print(f"  {len(results)}/{cases} cases, {time.monotonic() - start:.0f} s",
                  file=sys.stderr, flush=True)
        if not done:
            time.sleep(0.002)
    return results


def summarize(seed, results, shown=40):
    counts = collections.defaultdict(collections.Counter)
    failing = []
    for index in sorted(results):
        category, detail = results[index]
        case = make_case(seed, index)
        counts[case["entry"]][category] += 1
        if category != "ok":
            failing.append((index, category, detail, case))
    width = max(len(e) for e in ENTRIES)
    print(f"{'entry':<{width}} " + " ".join(f"{c:>6}" for c in CATEGORIES))
    total = collections.Counter()
    for entry in ENTRIES:
        total.update(counts[entry])
        print(f"{entry:<{width}} " + " ".join(f"{counts[entry][c]:>6}" for c in CATEGORIES))
    print(f"{'all':<{width}} " + " ".join(f"{total[c]:>6}" for c in CATEGORIES))
    by_kind = collections.Counter((case["entry"], category) for _, category, _, case in failing)
    if failing:
        print(f"\n{len(failing)} failing cases (seed {seed}); rerun one with --case N:")
        for index, category, detail, case in failing[:shown]:
            print(f"  case {index}: {category}: {detail}\n      {describe(case)}")
        if len(failing) > shown:
            print(f"  ... {len(failing) - shown} more")
        print("\nfailures by entry point: " +
              ", ".join(f"{e} {c} {k}" for (e, c), k in sorted(by_kind.items())))
    return total


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--cases", type=int, default=3000)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("-j", "--jobs", type=int, default=len(os.sched_getaffinity(0)))
    parser.add_argument("--timeout", type=float, default=60.0,
                        help="seconds a case may run before it counts as a hang")
    parser.add_argument("--memory-mb", type=int, default=1024,
                        help="address space a child may map beyond its start")
    parser.add_argument("--case", type=int, default=None,
                        help="run this one case here, verbosely, with no cap")
    parser.add_argument("--shown", type=int, default=40)
    args = parser.parse_args(argv)
    if args.case is not None:
        case = make_case(args.seed, args.case)
        print(describe(case))
        print(run_case(case, verbose=True))
        return 0
    # One BLAS thread per child: the children run side by side already.
    os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")
    start = time.monotonic()
    results = run_all(args.seed, args.cases, max(1, args.jobs), args.timeout,
                      args.memory_mb << 20)
    print(f"{args.cases} cases, seed {args.seed}, {args.jobs} jobs, "
          f"{time.monotonic() - start:.0f} s\n")
    total = summarize(args.seed, results, args.shown)
    return 1 if any(total[c] for c in FAILURES) else 0


if __name__ == "__main__":
    sys.exit(main())
