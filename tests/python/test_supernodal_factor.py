"""lu_factor / ldlt_factor, the factor methods of the analyses, and the Lu and Ldlt classes:
accuracy against SciPy in the four dtypes and in mixed precision, reuse of one analysis, the
precision choice, the class frame, diagnostics, inertia, heap accounting, cancellation and
thread-count independence."""

import inspect
import threading
import time
import warnings

import numpy as np
import pytest
import scipy.io
import scipy.sparse as sp
import scipy.sparse.linalg as sla

import tovek._tovek as m
from supernodal_helpers import (analyze_ldlt, analyze_lu, arrays, convection_diffusion, kkt,
                                laplacian, lower)

DTYPES = [np.float64, np.float32, np.complex128, np.complex64]
TOL = {np.float64: 1e-12, np.complex128: 1e-12, np.float32: 1e-5, np.complex64: 1e-5}
SINGLE = {np.float32, np.complex64}


def typed(a, dtype):
    """``a`` in ``dtype``; complex values get an imaginary part so the test is not real."""
    a = sp.csc_matrix(a, dtype=np.complex128 if np.iscomplexobj(np.zeros(1, dtype)) else None)
    if np.iscomplexobj(a.data):
        a = a + 0.25j * sp.diags(a.diagonal())
    return a.astype(dtype)


def rel_error(x, ref):
    return np.linalg.norm(x - ref) / np.linalg.norm(ref)


def reference(a, b):
    return sla.spsolve(sp.csc_matrix(a, dtype=np.result_type(a.dtype, np.float64)),
                       b.astype(np.result_type(b.dtype, np.float64)))


def lu_solve(a, b, refine=0):
    return m.lu_factor(*arrays(a)).solve(b, refine=refine)


def ldlt_solve(a, b, refine=0):
    return m.ldlt_factor(*arrays(lower(a))).solve(b, refine=refine)


SYMMETRIC = {
    "grid2d": lambda: laplacian(15, 2),
    "grid3d-indefinite": lambda: laplacian(7, 3, shift=1.3),
    "kkt": lambda: kkt(144, 40, reg=1e-4),
}
GENERAL = {"convection": lambda: convection_diffusion(15), **SYMMETRIC}
# Pivoting stays inside the supernodes, so the tiny regularized block of the saddle point costs
# digits in one solve (about 1e-9 against SciPy's 1e-15 at a condition number of 100); two
# refinement steps against the kept matrix recover them.
REFINE = {"grid2d": 0, "grid3d-indefinite": 0, "kkt": 2, "convection": 0}


@pytest.mark.parametrize("dtype", DTYPES, ids=lambda d: np.dtype(d).name)
@pytest.mark.parametrize("name", list(GENERAL))
def test_lu_matches_scipy(name, dtype):
    a = typed(GENERAL[name](), dtype)
    b = np.linspace(1, 2, a.shape[0]).astype(dtype)
    x = lu_solve(a, b, refine=REFINE[name])
    assert x.dtype == dtype
    assert rel_error(x, reference(a, b)) < TOL[dtype]


@pytest.mark.parametrize("dtype", DTYPES, ids=lambda d: np.dtype(d).name)
@pytest.mark.parametrize("name", list(SYMMETRIC))
def test_ldlt_matches_scipy(name, dtype):
    a = typed(SYMMETRIC[name](), dtype)
    b = np.linspace(1, 2, a.shape[0]).astype(dtype)
    f = m.ldlt_factor(*arrays(lower(a)))
    x = f.solve(b, refine=REFINE[name])
    assert x.dtype == dtype
    assert rel_error(x, reference(a, b)) < TOL[dtype]
    # The system is symmetric, not Hermitian: the transposed solve is the same solve.
    assert np.array_equal(f.solve_transpose(b), f.solve(b))


# Both paths pivot only inside the supernodes of the analysis (no delayed pivots), so a zero
# diagonal that no matching or 2x2 block can cover stops the factorization.
PIVOTING_LIMIT = {("nnc666", "lu"), ("e05r0000", "ldlt")}
REAL = ["494_bus", "LUNDA", "bcsstk09", "bcsstk19", "bcsstk21", "bcsstm10", "bp_200", "cage8",
        "e05r0000", "e05r0200", "fidapex6", "fs_183_1", "mhd1280b", "nnc666", "plat362", "qh882",
        "rajat11", "sherman5"]


def backward_error(a, x, b):
    return np.linalg.norm(a @ x - b, 1) / (sla.norm(a, 1) * np.linalg.norm(x, 1)
                                           + np.linalg.norm(b, 1))


@pytest.mark.parametrize("name", REAL)
def test_real_matrices(name, data_dir):
    path = data_dir / f"{name}.mtx"
    if not path.exists():
        pytest.skip(f"{name}.mtx is absent")
    a = sp.csc_matrix(scipy.io.mmread(str(path)))
    b = np.ones(a.shape[0], dtype=a.dtype)
    ref = reference(a, b)
    # Several of these are ill-conditioned (up to 1e12): the solution is compared with SciPy's
    # through the backward error, which both reach to rounding level.
    assert backward_error(a, ref, b) < 1e-15
    paths = [("lu", m.lu_factor, a)]
    if not np.iscomplexobj(a.data) and abs(a - a.T).max() == 0:
        paths.append(("ldlt", m.ldlt_factor, lower(a)))
    for tag, make, part in paths:
        if (name, tag) in PIVOTING_LIMIT:
            with pytest.raises(RuntimeError, match="rank-deficient"):
                make(*arrays(part))
            continue
        x = make(*arrays(part)).solve(b)
        assert backward_error(a, x, b) < 1e-15, tag


@pytest.mark.parametrize("path", ["lu", "ldlt"])
@pytest.mark.parametrize("dtype", [np.float64, np.complex128], ids=["float64", "complex128"])
def test_mixed_precision_refines_to_working_accuracy(path, dtype):
    a = typed(laplacian(7, 3, shift=0.9), dtype)
    b = np.linspace(1, 2, a.shape[0]).astype(dtype)
    make = m.lu_factor if path == "lu" else m.ldlt_factor
    f = make(*arrays(a if path == "lu" else lower(a)), factor_dtype=np.dtype(dtype).name
             .replace("float64", "float32").replace("complex128", "complex64"))
    x = f.solve(b, refine=6)

    assert (f.dtype, f.factor_dtype) == (np.dtype(dtype).name, {np.float64: "float32",
                                                                np.complex128: "complex64"}[dtype])
    assert x.dtype == dtype and rel_error(x, reference(a, b)) < 1e-12
    assert rel_error(f.solve(b), reference(a, b)) > 1e-12  # one single-precision solve is not
    assert repr(f) == (f"{type(f).__name__}(n={a.shape[0]}, factor_nnz={f.factor_nnz}, "
                       f"dtype='{f.dtype}', factor_dtype='{f.factor_dtype}')")
    # The 64-bit right-hand side is the only one accepted; the 32-bit solver counts the solves.
    with pytest.raises(ValueError) as info:
        f.solve(b.astype(np.complex64 if dtype == np.complex128 else np.float32))
    assert str(info.value) == "rhs dtype does not match the factor dtype"
    assert f.diagnostics()["solves"]["calls"] >= 8


@pytest.mark.parametrize("path", ["lu", "ldlt"])
def test_one_analysis_factors_many_value_sets(path):
    a = laplacian(8, 3, shift=0.7) if path == "ldlt" else convection_diffusion(20)
    part = lower(a) if path == "ldlt" else a
    n, ptr, idx, data = arrays(part)
    sym = (m.analyze_ldlt if path == "ldlt" else m.analyze_lu)(n, ptr, idx, data)
    one_shot = m.ldlt_factor if path == "ldlt" else m.lu_factor
    rng = np.random.default_rng(3)
    sets = [data * rng.uniform(0.9, 1.1, data.size) for _ in range(4)]
    sets.append((sets[0] * (1 + 0.5j)).astype(np.complex128))
    b = np.ones(n)
    for values in sets:
        f, g = sym.factor(values), one_shot(n, ptr, idx, values)
        rhs = b.astype(values.dtype)
        assert f.dtype == values.dtype.name
        assert np.array_equal(f.solve(rhs), g.solve(rhs))
        assert f.factor_nnz == g.factor_nnz
    # A SciPy matrix of the analysed pattern gives the same factor as its values.
    full = sp.csc_matrix(a)
    x = sym.factor(full).solve(b)
    assert np.array_equal(x, sym.factor(data).solve(b))


@pytest.mark.parametrize("path", ["lu", "ldlt"])
def test_one_structure_check_per_call_and_one_pattern_shared(path):
    # The test module carries the binding's own entry points and classes with the counter of
    # its own copy of the core.
    t = pytest.importorskip("_tovek_testing")
    a = laplacian(8, 2, shift=0.5) if path == "ldlt" else convection_diffusion(12)
    part = lower(a) if path == "ldlt" else a
    n, ptr, idx, data = arrays(part)
    one_shot, analyze = (t.ldlt_factor, t.analyze_ldlt) if path == "ldlt" else (t.lu_factor,
                                                                                t.analyze_lu)

    def checks(f, *args, **kwargs):
        before = t.structure_checks()
        result = f(*args, **kwargs)
        return t.structure_checks() - before, result

    ran, f = checks(one_shot, n, ptr, idx, data)
    assert ran == 1 and t.pattern_ids(f)[0] != 0
    ran, s = checks(analyze, n, ptr, idx, data)
    assert ran == 1
    (analysed,) = t.pattern_ids(s)
    # Factors of the analysis (value array, SciPy matrix, the twin precision) share its pattern
    # and check no structure.
    for values, kwargs in ((data * 2, {}), (sp.csc_matrix(a), {}),
                           (data, {"factor_dtype": "float32"})):
        ran, f = checks(s.factor, values, **kwargs)
        assert ran == 0 and t.pattern_ids(f) == (analysed,)
    # The kept matrix outlives the analysis object: refined solves still read it.
    x = f.solve(np.ones(n), refine=2)
    del s
    assert np.array_equal(f.solve(np.ones(n), refine=2), x)
    # A malformed pattern still fails with the core's text, checked once.
    bad = idx.copy()
    bad[[0, 1]] = bad[[1, 0]]
    for entry in (one_shot, analyze):
        before = t.structure_checks()
        with pytest.raises(RuntimeError, match="not strictly increasing|not sorted"):
            entry(n, ptr, bad, data)
        assert t.structure_checks() - before == 1


@pytest.mark.parametrize("path", ["lu", "ldlt"])
def test_factor_errors_in_order(path):
    a = laplacian(6, 2)
    part = lower(a) if path == "ldlt" else a
    n, ptr, idx, data = arrays(part)
    sym = (m.analyze_ldlt if path == "ldlt" else m.analyze_lu)(n, ptr, idx, data)
    grown = sp.csc_matrix(a).tolil()
    grown[0, n - 1] = grown[n - 1, 0] = 1.0
    cases = [
        (dict(data=np.repeat(data, 2)[::2], foo=1), TypeError, "unknown setting 'foo'"),
        (dict(data=sp.csc_matrix((n, n + 1))), ValueError,
         f"matrix is {n}x{n + 1}, the analyzed pattern is {n}x{n}"),
        (dict(data=sp.csc_matrix(grown)), ValueError,
         "the matrix has a different sparsity pattern than the one that was analyzed (same "
         "positions, any values, are required; re-analyze for a new pattern)"),
        (dict(data=list(data)), ValueError,
         "unsupported dtype: expected float64, float32, complex128, or complex64"),
        (dict(data=np.repeat(data, 2)[::2]), TypeError, "The given array is not contiguous"),
        (dict(data=data[1:]), ValueError,
         f"data length {len(data) - 1} does not match the pattern nnz {len(data)}"),
        (dict(data=data.astype(np.complex128), factor_dtype="float32"), ValueError,
         "factor_dtype 'float32' does not fit a complex128 matrix: use 'complex128' or "
         "'complex64'"),
        (dict(data=data.astype(np.float32), factor_dtype="float64"), ValueError,
         "factor_dtype 'float64' does not fit a float32 matrix: use 'float32' (it has no "
         "lower-precision twin)"),
        (dict(data=data, factor_dtype="complex64"), ValueError,
         "factor_dtype 'complex64' does not fit a float64 matrix: use 'float64' or 'float32'"),
    ]
    for kwargs, kind, text in cases:
        with pytest.raises(kind) as info:
            sym.factor(**kwargs)
        assert str(info.value) == text
    with pytest.raises(TypeError) as info:
        sym.factor(data, settings=m.KluSettings())
    assert str(info.value).startswith("argument 'settings': ")


def test_one_shot_errors_come_after_the_analysis():
    n, ptr, idx, data = arrays(lower(laplacian(5, 2)))
    for fn in (m.lu_factor, m.ldlt_factor):
        with pytest.raises(ValueError) as info:
            fn(n, ptr, idx, data.astype(np.complex64), factor_dtype="float64")
        assert str(info.value) == ("factor_dtype 'float64' does not fit a complex64 matrix: use "
                                   "'complex64' (it has no lower-precision twin)")
        # A settings error still comes before the pattern.
        with pytest.raises(TypeError) as info:
            fn(n, ptr[:-1], idx, data, btf=True)
        assert str(info.value) == "unknown setting 'btf'"
    with pytest.raises(RuntimeError) as info:
        m.ldlt_factor(*arrays(laplacian(5, 2)))
    assert str(info.value).endswith("CscMatrix stores only the lower triangle (row >= col)")


def test_pivot_policies_and_rank_deficiency():
    a = laplacian(5, 2).tolil()
    a[3, :] = 0
    a[:, 3] = 0
    a[3, 3] = 0.0
    a = sp.csc_matrix(a)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", sp.SparseEfficiencyWarning)
        a[3, 3] = 0.0  # stored explicitly: the pattern keeps the diagonal
    n, ptr, idx, data = arrays(lower(a))
    data = data.copy()
    for fn in (m.ldlt_factor,):
        with pytest.raises(RuntimeError) as info:
            fn(n, ptr, idx, data)
        assert str(info.value) == "matrix is numerically rank-deficient"
        assert fn(n, ptr, idx, data, force_accept=True).n_perturbed >= 1
        assert fn(n, ptr, idx, data, preconditioner=1e-6, force_accept=True).n_perturbed >= 1
    # The analysis adopts the force-accept policy; the keyword force_accept=False only clears
    # the flag, a new Settings object starts from the exact policy.
    sym = m.analyze_ldlt(n, ptr, idx, data, force_accept=True)
    assert sym.factor(data).n_perturbed >= 1
    assert sym.factor(data, force_accept=False).n_perturbed >= 1
    with pytest.raises(RuntimeError):
        sym.factor(data, settings=m.Settings())


def test_inertia_and_two_by_two_pivots():
    s = m.ldlt_factor(2, np.array([0, 2, 3]), np.array([0, 1, 1]), np.array([0.0, 1.0, 0.0]))
    assert s.inertia == (1, 1, 0) and s.diagnostics()["numeric"]["two_by_two"] == 1
    for shift in (0.0, 0.8, 2.3):
        a = laplacian(6, 3, shift=shift)
        eig = np.linalg.eigvalsh(a.toarray())
        f = m.ldlt_factor(*arrays(lower(a)))
        assert f.inertia == (int(np.sum(eig > 0)), int(np.sum(eig < 0)), 0)
    assert m.ldlt_factor(*arrays(lower(laplacian(6, 2)))).inertia == (36, 0, 0)


def test_diagnostics_and_warnings():
    n, ptr, idx, data = arrays(lower(laplacian(6, 2)))
    f = m.ldlt_factor(n, ptr, idx, data)
    d = f.diagnostics()
    assert list(d) == ["n", "nnz_a", "factor_nnz", "fill_ratio", "threads", "stages", "total_ms",
                       "decisions", "numeric", "solves", "warnings", "rates", "estimate",
                       "summary"]
    assert [s["name"] for s in d["stages"]] == ["analyze", "scale", "factor", "solve-layout"]
    assert d["decisions"]["method"] == "LeftLooking"
    assert d["decisions"]["scaling"] == "OnePassInfNorm"
    assert m.ldlt_factor(n, ptr, idx, data, scaling="identity").diagnostics()["decisions"][
        "scaling"] == "Identity"
    assert d["factor_nnz"] == f.factor_nnz
    warnings = {
        "pivot_threshold": (0.5, "pivoting.threshold = 0.5 is ignored by the LDL^T path "
                                 "(Bunch-Kaufman pivots the fully-summed block)"),
        "matching": (False, "matching is ignored by the LDL^T path (an LU setting)"),
        "lu_panel_nb": (16, "kernels.lu_panel_nb = 16 is ignored by the LDL^T path (an LU "
                            "kernel knob)"),
    }
    for key, (value, text) in warnings.items():
        assert m.ldlt_factor(n, ptr, idx, data, **{key: value}).diagnostics()["warnings"] == [text]
    b = np.ones(n)
    for _ in range(3):
        f.solve(b)
    f.solve_many(np.ones((n, 3)))
    solves = f.diagnostics()["solves"]
    assert (solves["calls"], solves["rhs"]) == (4, 6)
    with pytest.raises(RuntimeError) as info:
        f.solve(np.ones(n + 1))
    assert str(info.value) == f"dimension mismatch: expected {n}, got {n + 1}"
    assert f.diagnostics()["solves"]["calls"] == 4


@pytest.mark.parametrize("cls", ["Lu", "Ldlt"])
def test_class_frame(cls):
    t = getattr(m, cls)
    with pytest.raises(TypeError) as info:
        t()
    assert str(info.value) == f"No constructor defined for {cls}"
    assert t.__module__ == "tovek"
    methods = ["diagnostics", "solve", "solve_transpose", "solve_many", "gmres", "gmres_block",
               "cocg", "cocr", "recycle"]
    props = ["n", "factor_nnz", "n_perturbed", "heap_bytes", "dtype", "factor_dtype"]
    if cls == "Ldlt":
        props.append("inertia")
    members = [k for k in vars(t) if not k.startswith("__")]
    assert [k for k in members if k in methods] == methods
    assert [k for k in members if k in props] == props
    assert not hasattr(t, "refactor")
    assert hasattr(m.Ldlt, "inertia") != (cls == "Lu" and hasattr(m.Lu, "inertia"))
    signatures = {
        "solve": '(b, refine=0, target=None, measure="normwise")',
        "solve_many": "(b)", "solve_transpose": "(b)", "diagnostics": "()",
        "gmres": "(b, tol=1e-8, maxit=400, restart=None, x0=None, recycle=None, operator=None)",
        "cocr": "(b, tol=1e-8, maxit=400, operator=None)", "recycle": "(k)",
    }
    for name, text in signatures.items():
        assert getattr(t, name).__text_signature__ == "($self" + (", " if text != "()" else "") \
            + text[1:]
    for fn in (m.lu_factor, m.ldlt_factor):
        assert str(inspect.signature(fn)) == "(n, indptr, indices, data, settings=None, **kwargs)"
        assert fn.__doc__ == "Analyze and factor in one step (one GIL release)."
    for sym in (m.LuSymbolic, m.LdltSymbolic):
        assert sym.factor.__text_signature__ == "($self, data, settings=None, **kwargs)"


def test_heap_bytes_counts_factor_and_kept_matrix_at_their_own_sizes():
    for make, part in ((m.lu_factor, lambda a: a), (m.ldlt_factor, lower)):
        n, ptr, idx, data = arrays(part(laplacian(7, 3, shift=0.3)))
        mixed = make(n, ptr, idx, data, factor_dtype="float32")
        single = make(n, ptr, idx, data.astype(np.float32))
        double = make(n, ptr, idx, data)
        # The same 32-bit factor; the kept matrix differs by 4 bytes per value.
        assert mixed.heap_bytes == single.heap_bytes + 4 * len(data)
        assert double.heap_bytes > mixed.heap_bytes
        kept = 8 * (n + 1 + len(idx)) + 8 * len(data)
        assert double.heap_bytes > kept


def test_interrupt_from_another_thread_and_reset():
    flag = m.Interrupt()
    n, ptr, idx, data = arrays(lower(laplacian(30, 3)))
    timer = threading.Timer(0.05, flag.cancel)
    timer.start()
    started = time.perf_counter()
    with pytest.raises(RuntimeError) as info:
        m.ldlt_factor(n, ptr, idx, data, interrupt=flag, threads=1)
    timer.join()
    assert str(info.value) == "factorization interrupted by the caller's flag"
    assert time.perf_counter() - started < 30
    sym = m.analyze_ldlt(n, ptr, idx, data, interrupt=m.Interrupt())
    sym.settings.to_dict()["interrupt"].cancel()
    with pytest.raises(RuntimeError):
        sym.factor(data)
    sym.settings.to_dict()["interrupt"].reset()
    assert sym.factor(data).n == n


@pytest.mark.parametrize("dtype", [np.float64, np.complex128], ids=["float64", "complex128"])
def test_solutions_do_not_depend_on_the_thread_count(dtype):
    a = typed(laplacian(20, 3, shift=0.4), dtype)
    b = np.linspace(-1, 1, a.shape[0]).astype(dtype)
    for make, part in ((m.ldlt_factor, lower), (m.lu_factor, lambda x: x)):
        args = arrays(part(a))
        x1 = make(*args, threads=1).solve(b)
        x4 = make(*args, threads=4).solve(b)
        assert np.array_equal(x1, x4)


def test_wide_grid_tiles_do_not_depend_on_the_thread_count():
    # Fronts of a few hundred columns over more than a thousand rows: their updates run on the
    # grid with column tiles wider than the plan's, chosen from the sizes alone.
    a = laplacian(36, 3, shift=0.4)
    b = np.linspace(-1, 1, a.shape[0])
    args = arrays(lower(a))
    x1 = m.ldlt_factor(*args, threads=1).solve(b)
    x8 = m.ldlt_factor(*args, threads=8).solve(b)
    assert np.array_equal(x1, x8)
    assert np.linalg.norm(a @ x1 - b) <= 1e-8 * np.linalg.norm(b)
