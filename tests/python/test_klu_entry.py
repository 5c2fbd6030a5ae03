"""The argument frame of the KLU entry points: binding, conversions, settings, pattern and
values, each check with its exception and text, in the order in which they run."""

import inspect

import numpy as np
import pytest
import scipy.sparse as sp

import tovek._tovek as m
from circuit_gen import circuit
from gil_probe import gil_was_released_during

NOT_CONTIGUOUS = "The given array is not contiguous"
UNSUPPORTED = "unsupported dtype: expected float64, float32, complex128, or complex64"
SINGULAR = "matrix is structurally singular (incomplete column-row matching)"

# [[4, 0, 1], [1, 3, 0], [0, 0, 2]] in compressed columns.
N = 3
INDPTR = np.array([0, 2, 3, 5])
INDICES = np.array([0, 1, 1, 0, 2])
DATA = np.array([4.0, 1.0, 3.0, 1.0, 2.0])

ENTRIES = [m.analyze_klu, m.klu_factor]


def strided(values, dtype):
    base = np.zeros(2 * len(values), dtype=dtype)
    base[::2] = values
    return base[::2]


def call(f, *args, **kwargs):
    """f with the valid arguments, positional ones replaced by position."""
    full = [N, INDPTR, INDICES, DATA]
    for i, a in enumerate(args):
        full[i] = a
    return f(*full, **kwargs)


# (name, positional replacements, keywords, exception, exact message or None, message prefix)
CASES = [
    ("n negative", (-1,), {}, OverflowError, None, ""),
    ("n beyond 64 bits", (2**64,), {}, OverflowError, None, ""),
    ("n a float", (3.0,), {}, TypeError, None, "argument 'n': "),
    ("indptr int32", (N, INDPTR.astype(np.int32)), {}, TypeError, None, "argument 'indptr': "),
    ("indptr a list", (N, [0, 2, 3, 5]), {}, TypeError, None, "argument 'indptr': "),
    ("indices 2-D", (N, INDPTR, INDICES.reshape(5, 1)), {}, TypeError, None,
     "argument 'indices': "),
    ("settings of the other class", (), {"settings": m.Settings()}, TypeError,
     "argument 'settings': 'Settings' object cannot be converted to 'KluSettings'", ""),
    # Settings come before the pattern: a wrong indptr length is not reported first.
    ("unknown keyword", (N, INDPTR[:-1]), {"factor_dtype": "float32"}, TypeError,
     "unknown KLU setting 'factor_dtype'", ""),
    ("refused value", (N, INDPTR[:-1]), {"pivot_threshold": "x"}, ValueError,
     "pivot_threshold must be a float, got 'x'", ""),
    ("strided indptr", (N, strided(INDPTR, np.int64)), {}, TypeError, NOT_CONTIGUOUS, ""),
    ("strided indices", (N, INDPTR, strided(INDICES, np.int64)), {}, TypeError, NOT_CONTIGUOUS,
     ""),
    # The pattern comes before the values.
    ("indptr of length n", (N, INDPTR[:-1], INDICES, [1.0]), {}, ValueError,
     "indptr has length 3, expected n + 1 = 4", ""),
    ("largest n", (2**64 - 1,), {}, ValueError,
     "indptr has length 4, expected n + 1 = 18446744073709551616", ""),
    ("negative pointer", (N, np.array([0, -2, 3, 5])), {}, ValueError,
     "negative index in the CSC pattern", ""),
    ("negative row", (N, INDPTR, np.array([0, 1, -1, 0, 2])), {}, ValueError,
     "negative index in the CSC pattern", ""),
    ("int64 values", (N, INDPTR, INDICES, np.arange(5)), {}, ValueError, UNSUPPORTED, ""),
    ("2-D values", (N, INDPTR, INDICES, DATA.reshape(5, 1)), {}, ValueError, UNSUPPORTED, ""),
    ("list values", (N, INDPTR, INDICES, list(DATA)), {}, ValueError, UNSUPPORTED, ""),
    ("SciPy matrix", (N, INDPTR, INDICES, sp.eye(3, format="csc")), {}, ValueError, UNSUPPORTED,
     ""),
    ("strided values", (N, INDPTR, INDICES, strided(DATA, np.float64)), {}, TypeError,
     NOT_CONTIGUOUS, ""),
    ("strided complex64 values", (N, INDPTR, INDICES, strided(DATA, np.complex64)), {}, TypeError,
     NOT_CONTIGUOUS, ""),
    ("short values", (N, INDPTR, INDICES, DATA[:4]), {}, ValueError,
     "data length 4 does not match the pattern nnz 5", ""),
    ("row equal to n", (N, INDPTR, np.array([0, 1, 1, 0, 3])), {}, RuntimeError, None,
     "invalid input: GeneralCsc: "),
    ("unsorted rows", (N, INDPTR, np.array([1, 0, 1, 0, 2])), {}, RuntimeError, None,
     "invalid input: GeneralCsc: "),
    ("duplicate rows", (N, INDPTR, np.array([0, 0, 1, 0, 2])), {}, RuntimeError, None,
     "invalid input: GeneralCsc: "),
    ("last pointer short", (N, np.array([0, 2, 3, 4])), {}, RuntimeError, None,
     "invalid input: GeneralCsc: "),
    ("empty column", (N, np.array([0, 2, 2, 4]), np.array([0, 1, 0, 2]), DATA[:4]), {},
     RuntimeError, SINGULAR, ""),
]


@pytest.mark.parametrize("entry", ENTRIES, ids=lambda f: f.__name__)
def test_each_check_raises_its_error_in_frame_order(entry):
    for name, args, kwargs, error, text, prefix in CASES:
        with pytest.raises(error) as info:
            call(entry, *args, **kwargs)
        message = str(info.value)
        if text is not None:
            assert message == text, name
        assert message.startswith(prefix), (name, message)
        if name in ("n a float", "settings of the other class", "indptr int32", "indptr a list"):
            assert isinstance(info.value.__cause__, TypeError), name


@pytest.mark.parametrize("entry", ENTRIES, ids=lambda f: f.__name__)
def test_binding_errors(entry):
    with pytest.raises(TypeError):
        entry(N, INDPTR, INDICES)
    with pytest.raises(TypeError):
        entry(N, INDPTR, INDICES, DATA, None, 1)
    with pytest.raises(TypeError):
        entry(N, INDPTR, INDICES, DATA, n=3)
    assert str(inspect.signature(entry)) == (
        "(n, indptr, indices, data, settings=None, **kwargs)")


def test_docstrings():
    assert m.analyze_klu.__doc__ == (
        "Analyze the CSC pattern ``(n, indptr, indices, data)`` for the KLU path.")
    assert m.klu_factor.__doc__ == "Analyze and factor in one step (one GIL release)."
    assert m.klu_factor.__text_signature__ == (
        "(n, indptr, indices, data, settings=None, **kwargs)")


def test_settings_combine_base_then_keywords_skipping_none():
    base = m.KluSettings(pivot_threshold=0.5, btf=False)

    defaults = m.analyze_klu(N, INDPTR, INDICES, DATA).settings.to_dict()
    explicit_none = m.analyze_klu(N, INDPTR, INDICES, DATA, settings=None).settings.to_dict()
    kept = m.analyze_klu(N, INDPTR, INDICES, DATA, base, pivot_threshold=None).settings.to_dict()
    overridden = m.analyze_klu(N, INDPTR, INDICES, DATA, settings=base,
                               pivot_threshold=0.25).settings.to_dict()

    assert defaults == m.KluSettings().to_dict() == explicit_none
    assert kept == base.to_dict()
    assert overridden == dict(base.to_dict(), pivot_threshold=0.25)
    assert base.to_dict()["pivot_threshold"] == 0.5  # the caller's object is untouched


def test_every_value_type_gives_the_same_analysis_of_the_pattern():
    a = circuit(300, seed=3)
    ptr, idx = a.indptr.astype(np.int64), a.indices.astype(np.int64)
    # Matching off: the permutations then depend on the pattern alone.
    figures = set()
    for dtype in (np.float64, np.complex128, np.float32, np.complex64):
        s = m.analyze_klu(300, ptr, idx, a.data.astype(dtype), matching=False)
        assert type(s) is m.KluSymbolic
        figures.add((s.n, s.n_blocks, tuple(s.block_ptr), s.factor_nnz))
    assert len(figures) == 1


def test_result_keeps_no_reference_to_the_callers_arrays():
    ptr, idx, data = INDPTR.copy(), INDICES.copy(), DATA.copy()
    s = m.analyze_klu(N, ptr, idx, data)
    before = (repr(s), s.memory_plan(), s.estimate_memory())

    ptr[:] = 0
    idx[:] = 7
    data[:] = np.nan
    del ptr, idx, data

    assert (repr(s), s.memory_plan(), s.estimate_memory()) == before


@pytest.mark.parametrize("entry", ENTRIES, ids=lambda f: f.__name__)
def test_core_work_releases_the_gil(entry):
    a = circuit(100_000, seed=1)
    ptr, idx = a.indptr.astype(np.int64), a.indices.astype(np.int64)

    assert gil_was_released_during(lambda: entry(a.shape[0], ptr, idx, a.data))


def test_one_structure_check_per_call_and_one_pattern_shared():
    # The test module carries the binding's own entry points and classes with the counter of
    # its own copy of the core.
    t = pytest.importorskip("_tovek_testing")
    a = circuit(300, seed=4)
    ptr, idx = a.indptr.astype(np.int64), a.indices.astype(np.int64)

    def checks(f, *args):
        before = t.structure_checks()
        result = f(*args)
        return t.structure_checks() - before, result

    ran, k = checks(t.klu_factor, 300, ptr, idx, a.data)
    assert ran == 1
    kept, solver = t.pattern_ids(k)
    assert kept == solver != 0

    ran, s = checks(t.analyze_klu, 300, ptr, idx, a.data)
    assert ran == 1
    (analysed,) = t.pattern_ids(s)
    # A factor of the analysis, from a value array or a SciPy matrix, shares its pattern and
    # checks no structure; so does its refactorization.
    for data in (a.data * 2, a * 3):
        ran, f = checks(s.factor, data)
        assert ran == 0 and t.pattern_ids(f) == (analysed, analysed)
        ran, _ = checks(f.refactor, a)
        assert ran == 0 and t.pattern_ids(f) == (analysed, analysed)
    # The factor holds the analysis: it outlives the Python object.
    x = f.solve(np.ones(300))
    del s
    assert np.array_equal(f.solve(np.ones(300)), x)
    # A malformed pattern still fails with the core's text, checked once.
    bad = idx.copy()
    bad[[0, 1]] = bad[[1, 0]]
    before = t.structure_checks()
    with pytest.raises(RuntimeError, match="not strictly increasing"):
        t.klu_factor(300, ptr, bad, a.data)
    assert t.structure_checks() - before == 1
