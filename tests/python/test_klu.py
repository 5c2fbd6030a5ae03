"""Klu: factors from klu_factor and KluSymbolic.factor, their solves against SciPy, the factor
getters, the report and the class frame."""

import inspect
import threading

import numpy as np
import pytest
import scipy.io
import scipy.sparse as sp
import scipy.sparse.linalg as spla

import tovek._tovek as m
from circuit_gen import circuit
from gil_probe import gil_was_released_during
from klu_helpers import (DIAGNOSTICS_KEYS, DTYPE_IDS, DTYPES, OTHER_PATTERN, UNSUPPORTED, arrays,
                         conditioned_circuit, factor, reference, relative, rhs, tolerance)


# Solves against SciPy --------------------------------------------------------------------------

@pytest.mark.parametrize("dtype", DTYPES, ids=DTYPE_IDS)
@pytest.mark.parametrize("n", [16, 300, 3000])
def test_solves_agree_with_scipy_on_circuits(dtype, n):
    a = conditioned_circuit(n, n, dtype)
    tol = tolerance(dtype)
    f = factor(a)
    b = rhs(n, dtype)
    block = rhs(n, dtype, seed=1, columns=3)

    x = f.solve(b)
    y = f.solve_transpose(b)
    xs = f.solve_many(block)

    assert x.dtype == dtype and x.shape == (n,)
    assert relative(x, reference(a, b)) < tol
    assert relative(y, reference(a.T.tocsc(), b)) < tol
    assert xs.shape == (n, 3) and xs.flags.c_contiguous and xs.dtype == dtype
    for j in range(3):
        assert relative(xs[:, j], reference(a, block[:, j])) < tol
    for measure in ("normwise", "componentwise"):
        refined = f.solve(b, refine=3, measure=measure)
        assert refined.dtype == dtype and relative(refined, reference(a, b)) < tol


def real_matrices(data_dir):
    out = []
    for path in sorted(data_dir.glob("*.mtx")):
        a = sp.csc_matrix(scipy.io.mmread(str(path)))
        a.sum_duplicates()
        a.sort_indices()
        out.append((path.name, a))
    return out


def condition_estimate(a):
    lu = spla.splu(a)
    inverse = spla.LinearOperator(a.shape, matvec=lu.solve, rmatvec=lambda v: lu.solve(v, "T"),
                                  dtype=a.dtype)
    return spla.onenormest(a) * spla.onenormest(inverse)


def test_solves_agree_with_scipy_on_real_matrices(data_dir):
    for name, a in real_matrices(data_dir):
        n = a.shape[0]
        b = rhs(n, a.dtype)
        f = factor(a)

        x = f.solve(b)
        ref = spla.spsolve(a, b)

        backward = np.linalg.norm(a @ x - b) / (spla.norm(a, 1) * np.linalg.norm(x, 1))
        assert backward < 1e-14, name
        cond = condition_estimate(a)
        if cond < 1e15:  # beyond that the forward error of either solver means nothing
            assert relative(x, ref) < max(1e-12, 1e-15 * cond), (name, cond)
            assert relative(f.solve(b, refine=2), ref) < max(1e-12, 1e-15 * cond), name


def test_analysis_then_factor_equals_one_shot():
    a = circuit(500, seed=5)
    b = rhs(500, np.float64)
    sym = m.analyze_klu(*arrays(a))

    by_analysis = sym.factor(a.data)
    from_scipy = sym.factor(a)
    one_shot = factor(a)

    for f in (by_analysis, from_scipy):
        assert np.array_equal(f.solve(b), one_shot.solve(b))
        assert np.array_equal(f.perm_r, one_shot.perm_r)
        assert (f.L != one_shot.L).nnz == 0 and (f.U != one_shot.U).nnz == 0
    # One analysis factors other values of the pattern, in any of the four types.
    for dtype in DTYPES:
        g = sym.factor((2 * a).astype(dtype).data)
        assert g.dtype == np.dtype(dtype).name
        tol = tolerance(dtype)
        assert relative(g.solve(b.astype(dtype)), reference(a, b) / 2) < tol


def test_factor_keeps_no_reference_to_the_callers_arrays():
    a = circuit(200, seed=4)
    n, ptr, idx, data = arrays(a)
    ptr, idx, data = ptr.copy(), idx.copy(), data.copy()
    b = rhs(n, np.float64)
    f = m.klu_factor(n, ptr, idx, data)
    x = f.solve(b)

    ptr[:] = 0
    idx[:] = 0
    data[:] = np.nan

    assert np.array_equal(f.solve(b), x)
    assert np.array_equal(f.solve(b, refine=2), f.solve(b, refine=2))
    assert np.isfinite(f.solve(b, refine=2)).all()


# Small exact cases -----------------------------------------------------------------------------

def test_kernel_examples_and_permutations():
    # A = [[1, 4], [2, 3]]: the diagonal is kept at the default threshold, not at 1.0.
    args = (2, np.array([0, 2, 4]), np.array([0, 1, 0, 1]), np.array([1.0, 2.0, 4.0, 3.0]))
    kept = m.klu_factor(*args, btf=False, row_scaling=False)
    swapped = m.klu_factor(*args, btf=False, row_scaling=False, pivot_threshold=1.0)
    # Lower bidiagonal 3x3: three blocks, reversed by the block triangular form.
    lower = m.klu_factor(3, np.array([0, 2, 4, 5]), np.array([0, 1, 1, 2, 2]), np.ones(5))

    assert list(kept.perm_r) == [0, 1] and kept.n_blocks == 1 and kept.F.nnz == 0
    assert np.array_equal(kept.L.toarray(), [[1, 0], [2, 1]])
    assert np.array_equal(kept.U.toarray(), [[1, 4], [0, -5]])
    assert list(swapped.perm_r) == [1, 0]
    assert np.array_equal(swapped.L.toarray(), [[1, 0], [0.5, 1]])
    assert np.array_equal(swapped.U.toarray(), [[2, 3], [0, 2.5]])
    assert (lower.n_blocks, list(lower.block_ptr)) == (3, [0, 1, 2, 3])
    assert list(lower.perm_r) == list(lower.perm_c) == [2, 1, 0]
    assert (lower.F.nnz, lower.L.nnz, lower.U.nnz, lower.factor_nnz) == (2, 3, 3, 5)
    for p in (lower.perm_r, lower.perm_c, lower.block_ptr):
        assert p.dtype == np.int64
    assert m.klu_factor(3, np.array([0, 2, 4, 5]), np.array([0, 1, 1, 2, 2]), np.ones(5),
                        btf=False).n_blocks == 1


def test_complex_solves_do_not_conjugate_and_row_scale_is_float64():
    one = (1, np.array([0, 1]), np.array([0]))
    f = m.klu_factor(*one, np.array([1j]))
    g = m.klu_factor(*one, np.array([3 + 4j]))

    assert f.solve(np.array([1 + 0j]))[0] == -1j
    assert f.solve_transpose(np.array([1 + 0j]))[0] == -1j
    assert g.row_scale.dtype == np.float64 and list(g.row_scale) == [0.2]
    assert list(m.klu_factor(*one, np.array([3 + 4j]), row_scaling=False).row_scale) == [1.0]
    assert m.klu_factor(*one, np.array([3 + 4j], np.complex64)).row_scale.dtype == np.float64


@pytest.mark.parametrize("dtype, scale", [(np.complex64, 1e20), (np.complex64, 1e-20),
                                          (np.complex128, 1e160), (np.complex128, 1e-160)])
def test_complex_pivots_far_from_one_give_exact_solves(dtype, scale):
    # [[s, s], [1, 2]]: with the pivot s, |s|^2 leaves the exponent range of the type.
    a = sp.csc_matrix(np.array([[scale, scale], [1, 2]], dtype))
    f = factor(a, btf=False, row_scaling=False)
    b = np.array([0, 1], dtype)
    assert np.allclose(f.solve(b), [-1, 1], rtol=1e-6)
    assert np.allclose(f.solve_transpose(b), np.linalg.solve(a.toarray().T, b), rtol=1e-5)


def test_singular_matrices():
    cases = [
        ((2, [0, 2, 2], [0, 1], [1.0, 1.0]), {},
         "matrix is structurally singular (incomplete column-row matching)"),
        ((2, [0, 2, 2], [0, 1], [1.0, 1.0]), {"matching": False},
         "matrix is structurally singular (incomplete column-row matching)"),
        ((2, [0, 2, 2], [0, 1], [1.0, 1.0]), {"btf": False}, "numerically singular at column 1"),
        ((2, [0, 2, 4], [0, 1, 0, 1], [1.0, 1.0, 1.0, 1.0]), {},
         "numerically singular at column 1"),
        ((2, [0, 2, 3], [0, 1, 1], [0.0, 1.0, 1.0]), {}, "numerically singular at column 0"),
    ]
    for (n, ptr, idx, data), kwargs, text in cases:
        with pytest.raises(RuntimeError) as info:
            m.klu_factor(n, np.array(ptr), np.array(idx), np.array(data), **kwargs)
        assert str(info.value) == text, kwargs
    assert m.analyze_klu(2, np.array([0, 2, 3]), np.array([0, 1, 1]),
                         np.array([0.0, 1.0, 1.0])).n_blocks == 2


def test_empty_matrix():
    f = m.klu_factor(0, np.array([0]), np.array([], np.int64), np.array([]))

    assert (f.n, f.n_blocks, list(f.block_ptr), f.factor_nnz) == (0, 0, [0], 0)
    assert f.L.shape == (0, 0) and f.solve_many(np.zeros((0, 2))).shape == (0, 2)
    # An empty block can carry any column count without any memory behind it.
    assert f.solve_many(np.zeros((0, 2**40))).shape == (0, 2**40)
    assert repr(f) == "Klu(n=0, factor_nnz=0, n_blocks=0, dtype='float64')"


# Getters ---------------------------------------------------------------------------------------

@pytest.mark.parametrize("dtype", DTYPES, ids=DTYPE_IDS)
def test_factors_reproduce_the_scaled_permuted_matrix(dtype):
    a = circuit(400, seed=7, dtype=dtype, omega=1.0)
    f = factor(a)
    L, U, F = f.L, f.U, f.F
    n = f.n

    for part in (L, U, F):
        assert isinstance(part, sp.csc_matrix) and part.shape == (n, n) and part.dtype == dtype
        assert part.has_sorted_indices
    assert L.nnz + U.nnz + F.nnz == f.factor_nnz + n
    assert np.all(L.diagonal() == 1) and np.count_nonzero(U.diagonal()) == n
    assert F.diagonal().any() == False  # noqa: E712
    first_rows = L.indices[L.indptr[:-1]]
    last_rows = U.indices[U.indptr[1:] - 1]
    assert np.array_equal(first_rows, np.arange(n)) and np.array_equal(last_rows, np.arange(n))
    ptr = f.block_ptr
    assert len(ptr) == f.n_blocks + 1 and ptr[0] == 0 and ptr[-1] == n and f.n_blocks > 1
    scaled = sp.diags(f.row_scale) @ a
    permuted = scaled[f.perm_r][:, f.perm_c].toarray()
    tol = 1e-5 if np.dtype(dtype) in (np.float32, np.complex64) else 1e-13
    assert np.abs(permuted - (L @ U + F).toarray()).max() < tol
    # Copies: a changed export leaves the factor alone.
    L.data[:] = 7
    assert np.all(f.L.diagonal() == 1) and f.L is not f.L


def test_one_block_and_row_scaling_off():
    a = circuit(100, seed=8)
    f = factor(a, btf=False, row_scaling=False)

    assert f.n_blocks == 1 and f.F.nnz == 0 and not f.F.indptr.any()
    assert np.all(f.row_scale == 1.0)


def test_common_properties_and_repr():
    a = circuit(300, seed=9)
    for dtype in DTYPES:
        f = factor(a.astype(dtype))
        name = np.dtype(dtype).name
        assert (f.n, f.dtype, f.factor_dtype, f.n_perturbed) == (300, name, name, 0)
        assert repr(f) == (f"Klu(n=300, factor_nnz={f.factor_nnz}, n_blocks={f.n_blocks}, "
                           f"dtype='{name}')")
    diagonal = factor(sp.diags(np.arange(1.0, 6.0), format="csc"))
    assert diagonal.factor_nnz == 5 and diagonal.n_blocks == 5 and diagonal.F.nnz == 0


def test_heap_bytes_counts_factor_and_kept_matrix():
    a = circuit(500, seed=10)
    nnz, n = a.nnz, a.shape[0]
    sizes = {np.float32: 4, np.float64: 8, np.complex128: 16, np.complex64: 8}
    heap = {}
    for dtype, vs in sizes.items():
        # The block-parallel path allocates every factor array at its final size.
        f = factor(a.astype(dtype), parallel=True)
        heap[dtype] = f.heap_bytes
        kept = 8 * (n + 1) + (8 + vs) * nnz
        values = vs * f.factor_nnz  # L, U, F and the pivots
        assert f.heap_bytes > kept + values, dtype
    stored = f.factor_nnz + nnz  # factor values and kept values, the same in every type
    assert heap[np.float64] - heap[np.float32] == 4 * stored
    assert heap[np.complex128] - heap[np.float64] == 8 * stored
    assert heap[np.complex64] == heap[np.float64]


def test_diagnostics():
    a = circuit(400, seed=11)
    f = factor(a, parallel=True)
    b = rhs(400, np.float64)
    f.solve(b)
    f.solve_many(np.stack([b, b, b], axis=1))
    f.solve(b, refine=3)
    with pytest.raises(RuntimeError):
        f.solve(b[:-1])

    d = f.diagnostics()

    assert list(d) == DIAGNOSTICS_KEYS
    assert [s["name"] for s in d["stages"]] == ["klu-factor"]
    assert d["stages"][0]["bytes"] == d["factor_nnz"] * 12 and d["factor_nnz"] == f.factor_nnz
    assert d["threads"] == 1 and d["n"] == 400 and d["nnz_a"] == a.nnz
    decisions = d["decisions"]
    assert (decisions["ordering_requested"], decisions["ordering_used"], decisions["scaling"],
            decisions["method"], decisions["btf_blocks"]) == ("Amd", "Amd", "RowMaxAbs", "Klu",
                                                              f.n_blocks)
    assert d["numeric"] == {"perturbed": 0, "two_by_two": None, "inertia": None}
    solves = d["solves"]
    assert (solves["calls"], solves["rhs"]) == (3, 5) and solves["refine_steps"] <= 3
    assert d["estimate"] is None and d["summary"].startswith("Klu n=400")
    assert factor(a, row_scaling=False, btf=False).diagnostics()["decisions"]["scaling"] == \
        "Identity"
    # With the analysis' fill already computed, the report carries the estimate.
    sym = m.analyze_klu(*arrays(a))
    sym.factor_nnz
    g = sym.factor(a.data).diagnostics()
    assert g["estimate"] == sym.estimate_memory()
    assert g["stages"][0]["flops"] == sym.estimate_memory()["factor_flops"]


def test_log_lines():
    a = sp.csc_matrix(np.array([[4.0, 1, 0], [1, 3, 0], [0, 1, 2]]))
    lines = []
    old = m.log_level()
    m.set_log_sink(lambda level, message: lines.append((level, message)))
    try:
        m.set_log_level("info")
        f = factor(a)
        m.set_log_level("debug")
        f.solve(np.ones(3))
    finally:
        m.set_log_sink(None)
        m.set_log_level(old)

    assert lines[0][0] == "info" and lines[0][1].startswith("klu factor: Klu n=3 ")
    level, text = lines[-1]
    assert level == "debug" and text.startswith("klu solve: n=3 rhs=1 refine_steps=0 ")
    assert text.endswith(" ms") and len(text.split()[-2].split(".")[1]) == 3


def test_parallel_and_serial_factors_are_identical():
    a = circuit(3000, seed=12)
    b = rhs(3000, np.float64)
    on, off = factor(a, parallel=True), factor(a, parallel=False)

    for name in ("perm_r", "perm_c", "row_scale", "block_ptr"):
        assert np.array_equal(getattr(on, name), getattr(off, name)), name
    for name in ("L", "U", "F"):
        x, y = getattr(on, name), getattr(off, name)
        assert np.array_equal(x.indptr, y.indptr) and np.array_equal(x.indices, y.indices)
        assert np.array_equal(x.data, y.data), name
    assert np.array_equal(on.solve(b), off.solve(b))


# Argument errors -------------------------------------------------------------------------------

def test_solve_argument_errors():
    f = factor(circuit(50, seed=13))
    b = rhs(50, np.float64)
    rhs_error = "rhs dtype does not match the factor dtype"
    cases = [
        (lambda: f.solve(b.astype(np.float32)), ValueError, rhs_error),
        (lambda: f.solve(list(b)), ValueError, rhs_error),
        (lambda: f.solve(b.reshape(50, 1)), ValueError, rhs_error),
        (lambda: f.solve(b, measure="Normwise"), ValueError,
         "measure must be 'normwise' or 'componentwise', got 'Normwise'"),
        (lambda: f.solve(b.astype(np.float32), measure="x"), ValueError, rhs_error),
        (lambda: f.solve(np.zeros(51)), RuntimeError, "dimension mismatch: expected 50, got 51"),
        (lambda: f.solve_transpose(np.zeros(49)), RuntimeError,
         "dimension mismatch: expected 50, got 49"),
        (lambda: f.solve_transpose(b.astype(np.complex128)), ValueError, rhs_error),
        (lambda: f.solve_many(b), ValueError, rhs_error),
        (lambda: f.solve_many(np.zeros((50, 0))), RuntimeError,
         "dimension mismatch: expected 50, got 0"),
        (lambda: f.solve_many(np.zeros((49, 2))), RuntimeError,
         "dimension mismatch: expected 100, got 98"),
        # Zero-stride views whose copy no address space holds: the length is checked first,
        # and a block of the right height but too many columns cannot be had, which says so.
        (lambda: f.solve(np.broadcast_to(0.0, (2**58,))), RuntimeError,
         "dimension mismatch: expected 50, got 288230376151711744"),
        (lambda: f.solve_many(np.broadcast_to(0.0, (2**58, 1))), RuntimeError,
         "dimension mismatch: expected 50, got 288230376151711744"),
        (lambda: f.solve_many(np.broadcast_to(0.0, (50, 2**52))), MemoryError,
         "cannot allocate 1801439850948198400 bytes for the copy of 'rhs' "
         "(50 x 4503599627370496 float64 values)"),
    ]
    for call, error, text in cases:
        with pytest.raises(error) as info:
            call()
        assert str(info.value) == text
    with pytest.raises(TypeError) as info:
        f.solve(b, refine=None)
    assert str(info.value).startswith("argument 'refine': ")
    with pytest.raises(OverflowError, match="^argument 'refine': ") as info:
        f.solve(b, refine=-1)
    assert isinstance(info.value.__cause__, OverflowError)
    with pytest.raises(TypeError):
        f.solve(b, target="x")
    with pytest.raises(TypeError):
        f.solve()
    with pytest.raises(TypeError):
        f.solve_many(b, b)
    with pytest.raises(TypeError):
        m.Klu.solve(3, b)
    assert np.array_equal(f.solve(b, refine=0, target=1e-3), f.solve(b))
    # Any strides: a strided right-hand side and a Fortran-ordered block give the same answers.
    wide = np.zeros(100)
    wide[::2] = b
    block = np.stack([b, 2 * b], axis=1)
    assert np.array_equal(f.solve(wide[::2]), f.solve(b))
    assert np.array_equal(f.solve_many(np.asfortranarray(block)), f.solve_many(block))
    assert f.diagnostics()["solves"]["calls"] == 6  # failed solves count nothing


def test_symbolic_factor_argument_errors():
    a = circuit(60, seed=14)
    sym = m.analyze_klu(*arrays(a))
    moved = a.tolil()
    r, c = moved.nonzero()
    moved[r[0], c[0]] = 0
    moved = moved.tocsc()
    moved.eliminate_zeros()
    moved[(r[0] + 7) % 60, c[0]] = 1.0
    wide = np.zeros(2 * a.nnz)
    cases = [
        (lambda: sym.factor(a.data.astype(np.int64)), ValueError, UNSUPPORTED),
        (lambda: sym.factor(a.data.reshape(-1, 1)), ValueError, UNSUPPORTED),
        (lambda: sym.factor(wide[::2]), TypeError, "The given array is not contiguous"),
        (lambda: sym.factor(a.data[:-1]), ValueError,
         f"data length {a.nnz - 1} does not match the pattern nnz {a.nnz}"),
        (lambda: sym.factor(sp.eye(61, format="csc")), ValueError,
         "matrix is 61x61, the analyzed pattern is 60x60"),
        (lambda: sym.factor(moved), ValueError, OTHER_PATTERN),
        (lambda: sym.factor(a.data, foo=1), TypeError, "unknown KLU setting 'foo'"),
        (lambda: sym.factor(a.data, settings=m.Settings()), TypeError,
         "argument 'settings': 'Settings' object cannot be converted to 'KluSettings'"),
    ]
    for call, error, text in cases:
        with pytest.raises(error) as info:
            call()
        assert str(info.value) == text
    # Duplicates and unsorted entries canonicalise to the analysed pattern.
    coo = a.tocoo()
    doubled = sp.coo_matrix((np.concatenate([coo.data / 2, coo.data / 2]),
                             (np.concatenate([coo.row, coo.row]),
                              np.concatenate([coo.col, coo.col]))), shape=a.shape)
    b = rhs(60, np.float64)
    assert relative(sym.factor(doubled.tocsr()).solve(b), sym.factor(a.data).solve(b)) < 1e-14
    assert sym.factor(a.data.astype(np.float32)).dtype == "float32"
    # A settings keyword given as None keeps the analysis' value.
    off = m.analyze_klu(*arrays(a), row_scaling=False)
    assert np.all(off.factor(a.data, row_scaling=None).row_scale == 1.0)


def test_cancelled_flag_stops_the_factorization():
    a = circuit(400, seed=15)
    flag = m.Interrupt()
    sym = m.analyze_klu(*arrays(a), interrupt=flag)
    flag.cancel()

    for call in (lambda: factor(a, interrupt=flag), lambda: sym.factor(a.data)):
        with pytest.raises(RuntimeError) as info:
            call()
        assert str(info.value) == "factorization interrupted by the caller's flag"
    flag.reset()
    assert sym.factor(a.data).n == 400


def test_cancel_from_the_log_sink_stops_a_running_call():
    a = circuit(20_000, seed=16)
    flag = m.Interrupt()
    seen = []

    def sink(level, message):
        seen.append(message)
        flag.cancel()  # the first line of the analysis cancels what follows

    old = m.log_level()
    m.set_log_level("debug")
    m.set_log_sink(sink)
    try:
        with pytest.raises(RuntimeError) as info:
            factor(a, interrupt=flag)
    finally:
        m.set_log_sink(None)
        m.set_log_level(old)
    assert seen and str(info.value) == "factorization interrupted by the caller's flag"


def test_concurrent_solves_on_one_factor():
    a = circuit(2000, seed=17)
    f = factor(a)
    bs = [rhs(2000, np.float64, seed=s) for s in range(8)]
    expected = [f.solve(b) for b in bs]
    results = [None] * 8

    def work(i):
        for _ in range(20):
            results[i] = f.solve(bs[i])

    threads = [threading.Thread(target=work, args=(i,)) for i in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()

    assert all(np.array_equal(r, e) for r, e in zip(results, expected))
    assert f.diagnostics()["solves"]["calls"] == 8 + 8 * 20


# Class frame -----------------------------------------------------------------------------------

def test_class_frame():
    f = factor(circuit(40, seed=18))
    with pytest.raises(TypeError) as info:
        m.Klu()
    assert str(info.value) == "No constructor defined for Klu"
    assert m.Klu.__module__ == "tovek" and "KLU" in m.Klu.__doc__
    for name in ("n", "L", "row_scale", "heap_bytes"):
        with pytest.raises(AttributeError):
            setattr(f, name, 1)
    signatures = {
        "solve": '($self, b, refine=0, target=None, measure="normwise")',
        "solve_many": "($self, b)",
        "solve_transpose": "($self, b)",
        "diagnostics": "($self)",
    }
    for name, text in signatures.items():
        assert getattr(m.Klu, name).__text_signature__ == text, name
    assert str(inspect.signature(f.solve)) == "(b, refine=0, target=None, measure='normwise')"
    assert m.KluSymbolic.factor.__text_signature__ == "($self, data, settings=None, **kwargs)"



def test_solves_release_the_gil():
    a = circuit(200_000, seed=23)
    f = factor(a)
    b = rhs(a.shape[0], np.float64)

    assert gil_was_released_during(lambda: f.solve_many(np.tile(b.reshape(-1, 1), (1, 32))))
    assert gil_was_released_during(lambda: f.solve(b, refine=5))
    assert gil_was_released_during(lambda: f.solve_transpose(np.tile(b, 1)))
