"""Extreme values of every numeric setting the parsers accept: 0, -1, 2**31, 2**63 - 1, the
largest word, NaN and the infinities, and of the refinement count of a solve. Each call either
raises a clean Python exception or solves correctly, quickly, and allocates nothing the matrix
cannot use."""

import math
import os

import numpy as np
import pytest
import scipy.sparse as sp

import tovek._tovek as m
from capped import run_capped
from supernodal_helpers import arrays, convection_diffusion, laplacian, lower

INTS = [0, -1, 2**31, 2**32 - 1, 2**63 - 1, 2**64 - 1]
FLOATS = [0.0, -1.0, 2.0**31, 1e300, math.nan, math.inf, -math.inf]
REFUSALS = (ValueError, OverflowError, TypeError, RuntimeError)

UNSYMMETRIC = convection_diffusion(7)
SYMMETRIC = laplacian(7, 2, shift=1.5)
# Every parallel gate open and every node small, so the tiled, forked and apex kernels run.
GATES_OPEN = dict(threads=4, nemin=4, scalar_gate=0, par_gemm=0, par_cdiv=0, fork_min_flops=0,
                  complex_split_min_ratio=0, wide_panel_min_ncol=0, solve_apex_min_work=0,
                  solve_par_min_work=0)
# The race admits nested dissection and runs its whole ensemble even on a small matrix.
ENSEMBLE = dict(nd_ensemble=True, race_ensemble_min_flops=0, race_nd_min_n=0,
                race_nd_min_work=0, nd_leaf_size=4)
# (name, matrix, call, base keywords)
ROADS = [
    ("lu", UNSYMMETRIC, "lu", {}),
    ("lu, gates open", UNSYMMETRIC, "lu", GATES_OPEN),
    ("lu complex, gates open", UNSYMMETRIC * (1 + 0.5j), "lu", GATES_OPEN),
    ("lu, nested dissection", UNSYMMETRIC, "lu", dict(ordering="metis", nd_leaf_size=4)),
    ("ldlt", SYMMETRIC, "ldlt", {}),
    ("ldlt, gates open", SYMMETRIC, "ldlt", GATES_OPEN),
    ("ldlt complex, gates open", SYMMETRIC * (1 + 0.5j), "ldlt", GATES_OPEN),
    ("ldlt, nested dissection", SYMMETRIC, "ldlt", dict(ordering="metis", nd_leaf_size=4)),
    ("ldlt, ordering ensemble", SYMMETRIC, "ldlt", ENSEMBLE),
]
# Settings whose purpose is an approximate factor (a preconditioner): they must not fail
# uncleanly, but their solution need not be accurate.
APPROXIMATE = {"preconditioner", "drop_tol"}


def numeric_keywords():
    d = m.Settings().to_dict()
    names = [k for k, v in d.items() if type(v) in (int, float)]
    return names + ["preconditioner", "drop_tol"]


def backward_error(a, x, b):
    r = np.abs(a @ x - b).max()
    return r / (abs(a).sum(axis=1).max() * np.abs(x).max() + np.abs(b).max())


def solve(call, a, b, kwargs):
    if call == "lu":
        return m.lu_factor(*arrays(a), **kwargs).solve_many(b)
    if call == "ldlt":
        return m.ldlt_factor(*arrays(lower(a)), **kwargs).solve_many(b)
    if call == "klu":
        return m.klu_factor(*arrays(a), settings=m.KluSettings(**kwargs)).solve_many(b)
    return m.auto_factor(*arrays(a), **kwargs).solve_many(b)


def check(call, a, kwargs, accurate=True):
    b = np.arange(3 * a.shape[0], dtype=a.dtype).reshape(a.shape[0], 3) + 1
    try:
        x = solve(call, a, b, kwargs)
    except REFUSALS:
        return
    if accurate:
        assert backward_error(a, x, b) < 1e-12


@pytest.mark.parametrize("name", numeric_keywords())
def test_every_extreme_value_is_refused_or_solves(name):
    values = FLOATS if type(m.Settings().to_dict().get(name, 0.0)) is float else INTS
    for road, a, call, base in ROADS:
        for value in values:
            with np.errstate(all="ignore"):
                kwargs = dict(base, **{name: value})
                check(call, a, kwargs, accurate=name not in APPROXIMATE)


@pytest.mark.parametrize("name,values", [
    ("pivot_threshold", FLOATS),
    ("par_min_ratio", FLOATS),
    ("par_min_nnz", INTS),
    ("par_min_work", INTS),
])
def test_every_extreme_klu_value_is_refused_or_solves(name, values):
    for value in values:
        check("klu", UNSYMMETRIC, {name: value})


@pytest.mark.parametrize("name,a", [("supernodal_flops_per_entry", UNSYMMETRIC),
                                    ("symmetry_tol", SYMMETRIC)])
def test_every_extreme_routing_figure_is_refused_or_solves(name, a):
    for value in FLOATS:
        check("auto", a, {name: value})


def test_nan_pivot_threshold_cannot_switch_lu_pivoting_off():
    # Without matching, the tiny leading diagonal entry is a pivot only when pivoting is off.
    a = sp.csc_matrix(np.array([[1e-12, 1.0, 1.0], [1.0, 1.0, 1.0], [1.0, 1.0, 3.0]]))

    check("lu", a, dict(matching=False))
    check("lu", a, dict(matching=False, pivot_threshold=math.nan))
    with pytest.raises(ValueError, match="pivot_threshold must be a float other than NaN"):
        m.lu_factor(*arrays(a), matching=False, pivot_threshold=math.nan)


def test_sizes_beyond_the_matrix_behave_as_the_matrix():
    # A panel, task or chunk wider than anything in the matrix gives the bits of the widest
    # value that still matters.
    b = np.arange(3 * 49, dtype=float).reshape(49, 3) + 1
    cases = [
        ("lu", UNSYMMETRIC, "lu_panel_nb", 49),
        ("lu", UNSYMMETRIC, "trsm_rows", 49),
        ("lu", UNSYMMETRIC, "cmod_tile_min", 49),
        ("ldlt", SYMMETRIC, "panel_nb", 49),
        ("ldlt", SYMMETRIC, "solve_ancestor_chunk", 49),
        ("lu", UNSYMMETRIC, "solve_ancestor_chunk", 49),
    ]
    for call, a, name, widest in cases:
        base = dict(GATES_OPEN, cmod_tile_max=2**64 - 1) if name == "cmod_tile_min" else GATES_OPEN
        want = solve(call, a, b, dict(base, **{name: widest}))
        for value in (2**31, 6148914691236517206, 2**63, 2**64 - 1):
            got = solve(call, a, b, dict(base, **{name: value}))
            assert np.array_equal(got, want), (name, value)


REFINE_SCRIPT = """
import sys
sys.path.insert(0, sys.argv[2])
import numpy as np
import tovek._tovek as m
from supernodal_helpers import arrays, convection_diffusion, laplacian, lower

m.set_log_level("error")  # the count alone goes to the standard output
unsymmetric, symmetric = convection_diffusion(7), laplacian(7, 2, shift=1.5)
factors = [m.lu_factor(*arrays(unsymmetric)), m.ldlt_factor(*arrays(lower(symmetric))),
           m.klu_factor(*arrays(unsymmetric)), m.auto_factor(*arrays(unsymmetric))]
for f in factors:
    for measure in ("normwise", "componentwise"):
        for target in (None, 0.0, float("nan")):
            f.solve(np.ones(f.n), refine=int(sys.argv[1]), target=target, measure=measure)
print(sum(f.diagnostics()["solves"]["refine_steps"] for f in factors))
"""


def test_any_refinement_count_ends_once_corrections_stop_paying():
    # Refinement to a target of zero never meets it; the count alone would run for ages.
    done = run_capped(REFINE_SCRIPT, str(2**64 - 1), os.path.dirname(__file__), timeout=120)

    assert done.returncode == 0, done.stderr
    assert 0 < int(done.stdout) < 4 * 6 * 200
