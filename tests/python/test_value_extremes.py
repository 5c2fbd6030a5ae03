"""Values at the edges of the floating-point range on every direct road: NaN and infinities are
refused as KLU refuses them, subnormal matrices scale into range and solve, and pivots that the
rows below their supernode would have displaced are reported."""

import numpy as np
import pytest
import scipy.io
import scipy.sparse as sp

import tovek._tovek as m
from auto_helpers import SUPERNODAL
from supernodal_helpers import arrays, laplacian, lower

SINGULAR = r"^numerically singular at column \d+$"


def three_by_three(at, value):
    a = sp.csc_matrix(np.array([[4.0, 1.0, 0.5], [1.0, 5.0, 1.0], [0.5, 1.0, 6.0]]))
    a = a.tolil()
    a[at] = value
    if at[0] != at[1]:
        a[at[1], at[0]] = value
    return sp.csc_matrix(a)


ROADS = {
    "klu_factor": lambda a: m.klu_factor(*arrays(a)),
    "Klu.refactor": lambda a: m.klu_factor(*arrays(three_by_three((0, 0), 4.0))).refactor(
        arrays(a)[3]),
    "lu_factor": lambda a: m.lu_factor(*arrays(a)),
    "LuSymbolic.factor": lambda a: m.analyze_lu(*arrays(a)).factor(arrays(a)[3]),
    "lu float32 factor": lambda a: m.lu_factor(*arrays(a), factor_dtype="float32"),
    "auto, supernodal": lambda a: m.auto_factor(*arrays(a), **SUPERNODAL),
    "ldlt_factor": lambda a: m.ldlt_factor(*arrays(lower(a))),
}


@pytest.mark.parametrize("road", list(ROADS))
@pytest.mark.parametrize("at, value", [((0, 1), np.inf), ((1, 1), -np.inf), ((2, 1), np.nan),
                                       ((2, 2), np.inf), ((0, 2), 1e39)],
                         ids=["inf-off", "-inf-diag", "nan-off", "inf-diag", "1e39"])
def test_non_finite_values_are_refused_as_klu_refuses_them(road, at, value):
    a = three_by_three(at, value)
    if value == 1e39 and road != "lu float32 factor":
        ROADS[road](a)  # finite in float64: every road factors it
        return
    with pytest.raises(RuntimeError, match=SINGULAR) as info:
        ROADS[road](a)
    if road != "auto, supernodal":
        # KLU and the supernodal roads name the first column holding such a value.
        assert str(info.value) == f"numerically singular at column {min(at)}"


@pytest.mark.parametrize("path", ["lu", "ldlt"])
@pytest.mark.parametrize("n", [1, 100])
def test_subnormal_matrices_solve_accurately(path, n):
    a = sp.csc_matrix(np.array([[1.0]])) if n == 1 else laplacian(10, 2)
    a = sp.csc_matrix(a * 1e-310)
    x_true = np.linspace(1.0, 2.0, n)
    b = a @ x_true
    f = m.lu_factor(*arrays(a)) if path == "lu" else m.ldlt_factor(*arrays(lower(a)))

    x = f.solve(b)

    assert np.abs(x - x_true).max() < 1e-9
    assert np.abs(x - m.klu_factor(*arrays(a)).solve(b)).max() < 1e-9


RESTRICTED = "pivots fail the pivot threshold against rows below their supernode"


def test_restricted_pivots_are_reported_in_the_log_and_the_diagnostics():
    # An arrow with tiny leaf diagonals: with no amalgamation each leaf is its own supernode,
    # whose pivot the hub row below would displace; 6 of the 7 leaves stay alone. One
    # supernode for all (the default amalgamation) or no threshold has nothing to report.
    n = 8
    a = sp.lil_matrix(np.diag(np.r_[np.full(n - 1, 1e-6), 4.0]))
    a[n - 1, :n - 1] = 1.0
    a[:n - 1, n - 1] = 1.0
    a = sp.csc_matrix(a)
    lines = []
    m.set_log_sink(lambda level, message: lines.append((level, message)))
    try:
        f = m.lu_factor(*arrays(a), matching=False, nemin=1)
        whole = m.lu_factor(*arrays(a), matching=False)
        untested = m.lu_factor(*arrays(a), matching=False, nemin=1, pivot_threshold=0.0)
    finally:
        m.set_log_sink(None)

    text = (f"6 of 8 {RESTRICTED}; the factor may be inaccurate")
    assert f.diagnostics()["warnings"] == [text]
    assert ("warning", "lu factor: " + text) in lines
    assert whole.diagnostics()["warnings"] == untested.diagnostics()["warnings"] == []


def test_restricted_ldlt_pivots_are_reported_in_the_log_and_the_diagnostics():
    # The same arrow as a symmetric matrix: each lone leaf's 1x1 pivot faces the hub's 1 below.
    n = 8
    a = sp.lil_matrix(np.diag(np.r_[np.full(n - 1, 1e-6), 4.0]))
    a[n - 1, :n - 1] = 1.0
    low = lower(sp.csc_matrix(a))
    lines = []
    m.set_log_sink(lambda level, message: lines.append((level, message)))
    try:
        f = m.ldlt_factor(*arrays(low), nemin=1)
        whole = m.ldlt_factor(*arrays(low))
        auto = m.auto_factor(*arrays(low + low.T - sp.diags(low.diagonal())), nemin=1,
                             **SUPERNODAL)
    finally:
        m.set_log_sink(None)

    text = f"6 of 8 {RESTRICTED}; the factor may be inaccurate"
    assert f.diagnostics()["warnings"] == [text]
    assert ("warning", "ldlt factor: " + text) in lines
    assert whole.diagnostics()["warnings"] == []
    assert auto.backend == "ldlt" and auto.diagnostics()["warnings"] == [text]


def test_fidapex6_warns_of_its_restricted_pivots(data_dir):
    path = data_dir / "fidapex6.mtx"
    if not path.exists():
        pytest.skip("fidapex6.mtx is absent")
    a = sp.csc_matrix(scipy.io.mmread(str(path)))

    warnings = m.lu_factor(*arrays(a)).diagnostics()["warnings"]

    assert any(RESTRICTED in w for w in warnings)
