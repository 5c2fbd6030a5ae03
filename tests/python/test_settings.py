"""Settings: the keyword parser, the export and the interrupt flag it carries."""

import inspect
import math

import numpy as np
import pytest

import tovek._tovek as m

DEFAULT_REPR = (
    "Settings(threads=None, preconditioner=None, force_accept=False, drop_tol=None, "
    "factor_dtype=None, ordering='auto', race_candidates=['amd', 'amf', 'rcm'], "
    "scaling='one_pass', relax=False, amalgamation='auto', pivot_threshold=0.1, matching=True, "
    "matching_negligible_diagonal=1e-10, compress_max_ratio=0.95, nd_ensemble=False, "
    "race_nd_min_n=10000, race_nd_min_work=1250000000, race_assumed_workers=4, "
    "race_eager_nd_min_nnz=2000000, race_ensemble_size=3, race_ensemble_min_flops=50000000000, "
    "nd_seed=1, nd_init_trials=7, nd_coarsen_floor=120, nd_leaf_size=200, nd_two_hop_ratio=0.85, "
    "nd_max_imbalance=0.2, nd_fm_passes=10, nd_move_limit=1048576, nd_max_overshoot=4.0, "
    "nd_parallel_min_vertices=4096, nd_parallel_min_edges=200000, amd_aggressive=True, "
    "amd_dense_alpha=10.0, amf_dense_alpha=10.0, nemin=16, relax_min_n=1024, "
    "path_like_fraction=0.05, root_cap_min_n=1024, root_cap_fraction=0.05, root_cap_max=2048, "
    "panel_nb=64, scalar_gate=4096, par_gemm=1000000, par_cdiv=8000000, "
    "fork_min_flops=100000000, schur_tile=256, trailing_block=16, complex_split_min_ratio=64, "
    "complex_split_tile=256, use_gemm_schur=True, wide_panel_min_ncol=512, wide_panel_nb=128, "
    "lu_panel_nb=32, cmod_tiles=16, cmod_tile_min=32, cmod_tile_max=256, trsm_rows=256, "
    "solve_leaf_subtrees=128, solve_block=512, solve_ancestor_chunk=32, "
    "solve_apex_min_work=16384, solve_par_min_work=1048576, interrupt=None)"
)

SPECIAL_KEYS = [
    "threads", "preconditioner", "force_accept", "drop_tol", "factor_dtype", "ordering",
    "race_candidates", "scaling", "relax", "amalgamation",
]

# The 53 plain keywords in export order: (name, conversion, default). "u64" and "u32" are
# non-negative ints of that width.
PLAIN = [
    ("pivot_threshold", "f64", 0.1),
    ("matching", "bool", True),
    ("matching_negligible_diagonal", "f64", 1e-10),
    ("compress_max_ratio", "f64", 0.95),
    ("nd_ensemble", "bool", False),
    ("race_nd_min_n", "u64", 10000),
    ("race_nd_min_work", "u64", 1250000000),
    ("race_assumed_workers", "u64", 4),
    ("race_eager_nd_min_nnz", "u64", 2000000),
    ("race_ensemble_size", "ensemble", 3),
    ("race_ensemble_min_flops", "u64", 50000000000),
    ("nd_seed", "u64", 1),
    ("nd_init_trials", "trials", 7),
    ("nd_coarsen_floor", "u32", 120),
    ("nd_leaf_size", "u32", 200),
    ("nd_two_hop_ratio", "f64", 0.85),
    ("nd_max_imbalance", "f64", 0.2),
    ("nd_fm_passes", "u32", 10),
    ("nd_move_limit", "u64", 1048576),
    ("nd_max_overshoot", "f64", 4.0),
    ("nd_parallel_min_vertices", "u64", 4096),
    ("nd_parallel_min_edges", "u64", 200000),
    ("amd_aggressive", "bool", True),
    ("amd_dense_alpha", "f64", 10.0),
    ("amf_dense_alpha", "f64", 10.0),
    ("nemin", "u64", 16),
    ("relax_min_n", "u64", 1024),
    ("path_like_fraction", "f64", 0.05),
    ("root_cap_min_n", "u64", 1024),
    ("root_cap_fraction", "f64", 0.05),
    ("root_cap_max", "u64", 2048),
    ("panel_nb", "u64", 64),
    ("scalar_gate", "u64", 4096),
    ("par_gemm", "u64", 1000000),
    ("par_cdiv", "u64", 8000000),
    ("fork_min_flops", "u64", 100000000),
    ("schur_tile", "u64", 256),
    ("trailing_block", "u64", 16),
    ("complex_split_min_ratio", "u64", 64),
    ("complex_split_tile", "u64", 256),
    ("use_gemm_schur", "bool", True),
    ("wide_panel_min_ncol", "u64", 512),
    ("wide_panel_nb", "u64", 128),
    ("lu_panel_nb", "u64", 32),
    ("cmod_tiles", "u64", 16),
    ("cmod_tile_min", "u64", 32),
    ("cmod_tile_max", "u64", 256),
    ("trsm_rows", "u64", 256),
    ("solve_leaf_subtrees", "u64", 128),
    ("solve_block", "u64", 512),
    ("solve_ancestor_chunk", "u64", 32),
    ("solve_apex_min_work", "u64", 16384),
    ("solve_par_min_work", "u64", 1048576),
]

# Accepted values of each conversion and what the export shows for them.
ACCEPTED = {
    "u64": [(0, 0), (5, 5), (np.int64(7), 7), (np.uint64(2**64 - 1), 2**64 - 1), (2**64 - 1, 2**64 - 1)],
    "u32": [(0, 0), (np.int32(9), 9), (2**32 - 1, 2**32 - 1)],
    "trials": [(0, 0), (np.int32(9), 9), (1024, 1024)],
    "ensemble": [(0, 0), (5, 5), (np.int64(7), 7), (64, 64)],
    "f64": [(1, 1.0), (-2.5, -2.5), (np.float32(0.5), 0.5), (math.inf, math.inf)],
    "bool": [(True, True), (False, False), (np.bool_(False), False), (np.bool_(True), True)],
}
# Refused values and the expected-form text of each conversion.
REFUSED = {
    "u64": ("a non-negative int", [-1, 2**64, 1.0, "3", np.float64(2.0)]),
    "u32": ("a non-negative int", [-1, 2**32, 2.5, "3"]),
    "trials": ("a non-negative int", [-1, 2**32, 2.5, "3"]),
    "ensemble": ("a non-negative int", [-1, 2**64, 1.0, "3", np.float64(2.0)]),
    "f64": ("a float", ["0.1", b"1", [1.0], 1j]),
    "bool": ("a bool", [1, 0, "yes", np.int64(1), 1.0]),
}


def error_of(exc_type, **kwargs):
    with pytest.raises(exc_type) as info:
        m.Settings(**kwargs)
    return str(info.value)


def test_default_repr_and_export_order():
    s = m.Settings()

    d = s.to_dict()

    assert repr(s) == DEFAULT_REPR
    assert list(d) == SPECIAL_KEYS + [name for name, _, _ in PLAIN] + ["interrupt"]
    for name, kind, default in PLAIN:
        assert d[name] == default and type(d[name]) is {"f64": float, "bool": bool}.get(kind, int), name


def test_class_frame():
    assert str(inspect.signature(m.Settings)) == "(**kwargs)"
    assert m.Settings.__module__ == "tovek"
    assert m.Settings.__doc__.startswith("Settings of the supernodal")
    assert m.Settings.to_dict.__doc__ == (
        "The settings as a plain dictionary, one key per keyword argument."
    )
    assert str(inspect.signature(m.Settings().to_dict)) == "()"
    with pytest.raises(TypeError):
        m.Settings(1)
    with pytest.raises(TypeError):
        m.Settings().to_dict(1)
    with pytest.raises(TypeError):
        type("Sub", (m.Settings,), {})
    with pytest.raises(TypeError):
        m.Settings.to_dict = None


def test_docstring_lists_every_plain_keyword_with_its_default():
    doc = m.Settings.__doc__
    for name, _, default in PLAIN:
        assert f"  {name}={default!r} " in doc, name


@pytest.mark.parametrize("name,kind,default", PLAIN, ids=[p[0] for p in PLAIN])
def test_plain_keyword(name, kind, default):
    for value, stored in ACCEPTED[kind]:
        got = m.Settings(**{name: value}).to_dict()[name]
        assert got == stored and type(got) is type(stored), (value, got)
    expected, refused = REFUSED[kind]
    for value in refused:
        assert error_of(ValueError, **{name: value}) == f"{name} must be {expected}, got {value!r}"
    assert m.Settings(**{name: None}).to_dict()[name] == default


@pytest.mark.parametrize("name,most,top", [("nd_init_trials", 1024, 2**32 - 1),
                                           ("race_ensemble_size", 64, 2**64 - 1)])
def test_counts_of_orderings_are_bounded(name, most, top):
    assert m.Settings(**{name: most}).to_dict()[name] == most
    for value in (most + 1, np.uint32(2**31), top):
        assert error_of(ValueError, **{name: value}) == (
            f"{name} must be a non-negative int up to {most}, got {value!r}")


def test_float_keywords_keep_nan_and_negative_values():
    d = m.Settings(compress_max_ratio=math.nan, nd_max_overshoot=-math.inf, drop_tol=-1,
                   pivot_threshold=-1.0).to_dict()

    assert math.isnan(d["compress_max_ratio"])
    assert d["nd_max_overshoot"] == -math.inf
    assert d["drop_tol"] == -1.0
    assert d["pivot_threshold"] == -1.0


@pytest.mark.parametrize("name", ["pivot_threshold", "matching_negligible_diagonal",
                                  "preconditioner"])
def test_nan_is_refused_where_it_would_switch_a_rule_off(name):
    for value in (math.nan, np.float32("nan"), -math.nan):
        assert error_of(ValueError, **{name: value}) == (
            f"{name} must be a float other than NaN, got {value!r}")
    with pytest.raises(ValueError, match="other than NaN"):
        m.lu_factor(1, np.array([0, 1]), np.array([0]), np.array([2.0]), **{name: math.nan})


def test_unknown_keywords_and_none_values():
    assert error_of(TypeError, bogus=1) == "unknown setting 'bogus'"
    assert error_of(TypeError, Threads=2) == "unknown setting 'Threads'"
    assert error_of(TypeError, **{"nemin ": 1}) == "unknown setting 'nemin '"
    assert error_of(TypeError, **{"ordering\u00e9": 1}) == "unknown setting 'ordering\u00e9'"
    # A None value is skipped before its name is looked at.
    assert m.Settings(bogus=None).to_dict() == m.Settings().to_dict()
    assert repr(m.Settings(**{k: None for k in m.Settings().to_dict()})) == DEFAULT_REPR


# (keyword arguments, key, exported value)
SPECIAL_ACCEPTED = [
    (dict(threads=0), "threads", 0),
    (dict(threads=8), "threads", 8),
    (dict(threads=np.int64(3)), "threads", 3),
    (dict(threads=("auto", 4)), "threads", ("auto", 4)),
    (dict(threads=("AUTO", 8)), "threads", ("auto", 8)),
    (dict(threads=("auto", 2**64 - 1)), "threads", "auto"),
    (dict(threads="auto"), "threads", "auto"),
    (dict(threads="AuTo"), "threads", "auto"),
    (dict(threads="ambient"), "threads", "ambient"),
    (dict(threads="Ambient"), "threads", "ambient"),
    (dict(relax=True), "relax", (256, 64)),
    (dict(relax=np.bool_(True)), "relax", (256, 64)),
    (dict(relax=False), "relax", False),
    (dict(relax=(512, 0)), "relax", (512, 0)),
    (dict(relax=(np.int64(3), 2**64 - 1)), "relax", (3, 2**64 - 1)),
    (dict(ordering="AMD"), "ordering", "amd"),
    (dict(ordering="amf"), "ordering", "amf"),
    (dict(ordering="Rcm"), "ordering", "rcm"),
    (dict(ordering="auto"), "ordering", "auto"),
    (dict(ordering="nd"), "ordering", "metis"),
    (dict(ordering="METIS"), "ordering", "metis"),
    (dict(ordering="metisnd"), "ordering", "metis"),
    (dict(ordering="metis_nd"), "ordering", "metis"),
    (dict(race_candidates=[]), "race_candidates", []),
    (dict(race_candidates=("metis",)), "race_candidates", ["metis"]),
    (dict(race_candidates=["RCM", "amd", "Amd", "auto"]), "race_candidates", ["rcm", "amd", "amd", "auto"]),
    (dict(scaling="RUIZ"), "scaling", "inf_norm"),
    (dict(scaling="inf_norm"), "scaling", "inf_norm"),
    (dict(scaling="InfNorm"), "scaling", "inf_norm"),
    (dict(scaling="one_pass"), "scaling", "one_pass"),
    (dict(scaling="One_Pass_Inf_Norm"), "scaling", "one_pass"),
    (dict(scaling="default"), "scaling", "one_pass"),
    (dict(scaling="MC64"), "scaling", "mc64"),
    (dict(scaling="mc64_symmetric"), "scaling", "mc64"),
    (dict(scaling="identity"), "scaling", "identity"),
    (dict(scaling="None"), "scaling", "identity"),
    (dict(scaling="OFF"), "scaling", "identity"),
    (dict(scaling=np.array([1.0, 2.0])), "scaling", "external"),
    (dict(scaling=np.zeros(0)), "scaling", "external"),
    (dict(scaling=np.ones(5)[::5]), "scaling", "external"),
    (dict(amalgamation="Adjacency"), "amalgamation", "adjacency"),
    (dict(amalgamation="RENUMBER"), "amalgamation", "renumber"),
    (dict(amalgamation="auto"), "amalgamation", "auto"),
    (dict(factor_dtype="f4"), "factor_dtype", "float32"),
    (dict(factor_dtype=np.float32), "factor_dtype", "float32"),
    (dict(factor_dtype="float"), "factor_dtype", "float64"),
    (dict(factor_dtype=np.dtype("c16")), "factor_dtype", "complex128"),
    (dict(factor_dtype="complex64"), "factor_dtype", "complex64"),
    (dict(factor_dtype=complex), "factor_dtype", "complex128"),
    (dict(preconditioner=1e-4), "preconditioner", 1e-4),
    (dict(preconditioner=1), "preconditioner", 1.0),
    (dict(preconditioner=-3.0), "preconditioner", -3.0),
    (dict(force_accept=True), "force_accept", True),
    (dict(force_accept=np.bool_(True)), "force_accept", True),
    (dict(drop_tol=1e-12), "drop_tol", 1e-12),
    (dict(drop_tol=np.float32(0.25)), "drop_tol", 0.25),
]


@pytest.mark.parametrize("kwargs,key,exported", SPECIAL_ACCEPTED, ids=lambda v: repr(v)[:40])
def test_special_keyword_accepted(kwargs, key, exported):
    got = m.Settings(**kwargs).to_dict()[key]

    assert got == exported and type(got) is type(exported)


THREADS_FORMS = "an int, 'auto', ('auto', max) or 'ambient'"
ORDERING_NAMES = "ordering must be 'auto', 'amd', 'amf', 'metis' or 'rcm', got "
SCALING_NAMES = "scaling must be 'inf_norm', 'one_pass', 'mc64' or 'identity', got "
DTYPE_NAMES = "dtype must be 'float64', 'float32', 'complex128' or 'complex64', got "

# (keyword arguments, exception type, message)
SPECIAL_REFUSED = [
    (dict(threads=("all", 8)), ValueError, f"threads must be {THREADS_FORMS}, got ('all', 8)"),
    (dict(threads="bogus"), ValueError, f"threads must be {THREADS_FORMS}, got 'bogus'"),
    (dict(threads=" auto"), ValueError, f"threads must be {THREADS_FORMS}, got ' auto'"),
    (dict(threads=-1), ValueError, "threads must be a string, got -1"),
    (dict(threads=2.5), ValueError, "threads must be a string, got 2.5"),
    (dict(threads=2**64), ValueError, f"threads must be a string, got {2**64}"),
    (dict(threads=("auto", -1)), ValueError, "threads must be a string, got ('auto', -1)"),
    (dict(threads=("auto", 4, 1)), ValueError, "threads must be a string, got ('auto', 4, 1)"),
    (dict(threads=["auto", 8]), ValueError, "threads must be a string, got ['auto', 8]"),
    (dict(relax=1), ValueError, "relax must be a bool or (max_width, max_extra_rows), got 1"),
    (dict(relax=(1,)), ValueError, "relax must be a bool or (max_width, max_extra_rows), got (1,)"),
    (dict(relax=(1, -1)), ValueError, "relax must be a bool or (max_width, max_extra_rows), got (1, -1)"),
    (dict(relax=[512, 0]), ValueError, "relax must be a bool or (max_width, max_extra_rows), got [512, 0]"),
    (dict(relax="yes"), ValueError, "relax must be a bool or (max_width, max_extra_rows), got 'yes'"),
    (dict(ordering=5), ValueError, "ordering must be a string, got 5"),
    (dict(ordering="colamd"), ValueError, ORDERING_NAMES + "'colamd'"),
    (dict(ordering="AMD "), ValueError, ORDERING_NAMES + "'amd '"),
    (dict(race_candidates="amd"), ValueError, "race_candidates must be a list of ordering names, got 'amd'"),
    (dict(race_candidates=["amd", 1]), ValueError, "race_candidates must be a list of ordering names, got ['amd', 1]"),
    (dict(race_candidates={"amd": 1}), ValueError, "race_candidates must be a list of ordering names, got {'amd': 1}"),
    (dict(race_candidates=7), ValueError, "race_candidates must be a list of ordering names, got 7"),
    (dict(race_candidates=["amd", "Foo"]), ValueError, ORDERING_NAMES + "'foo'"),
    (dict(scaling="external"), ValueError, SCALING_NAMES + "'external'"),
    (dict(scaling="MC 64"), ValueError, SCALING_NAMES + "'mc 64'"),
    (dict(scaling=[1.0, 2.0]), ValueError, "scaling must be a scaling name or a float array of length n, got [1.0, 2.0]"),
    (dict(scaling=3), ValueError, "scaling must be a scaling name or a float array of length n, got 3"),
    (dict(scaling=np.ones(2, dtype=np.float32)), ValueError, "scaling must be a scaling name or a float array of length n, got array([1., 1.], dtype=float32)"),
    (dict(scaling=np.ones((1, 2))), ValueError, "scaling must be a scaling name or a float array of length n, got array([[1., 1.]])"),
    (dict(scaling=np.ones(2, dtype=">f8")), ValueError, "scaling must be a scaling name or a float array of length n, got array([1., 1.], dtype='>f8')"),
    (dict(scaling=np.arange(4.0)[::2]), TypeError, "The given array is not contiguous"),
    (dict(scaling=np.arange(4.0)[::-1]), TypeError, "The given array is not contiguous"),
    (dict(amalgamation="X"), ValueError, "amalgamation must be 'auto', 'adjacency' or 'renumber', got 'X'"),
    (dict(amalgamation="Supernodal"), ValueError, "amalgamation must be 'auto', 'adjacency' or 'renumber', got 'Supernodal'"),
    (dict(amalgamation=5), ValueError, "amalgamation must be a string, got 5"),
    (dict(factor_dtype="int64"), ValueError, DTYPE_NAMES + "'int64'"),
    (dict(factor_dtype=np.float16), ValueError, DTYPE_NAMES + "'float16'"),
    (dict(factor_dtype="nonsense"), ValueError, "factor_dtype must be a dtype ('float32', 'complex64', ...), got 'nonsense'"),
    (dict(factor_dtype=5), ValueError, "factor_dtype must be a dtype ('float32', 'complex64', ...), got 5"),
    (dict(preconditioner="1e-4"), ValueError, "preconditioner must be a float, got '1e-4'"),
    (dict(force_accept=1), ValueError, "force_accept must be a bool, got 1"),
    (dict(drop_tol="0"), ValueError, "drop_tol must be a float, got '0'"),
    (dict(interrupt=True), ValueError, "interrupt must be an tovek.Interrupt, got True"),
    (dict(interrupt=m.Settings), ValueError, "interrupt must be an tovek.Interrupt, got <class 'tovek.Settings'>"),
]


@pytest.mark.parametrize("kwargs,exc_type,message", SPECIAL_REFUSED, ids=lambda v: repr(v)[:40])
def test_special_keyword_refused(kwargs, exc_type, message):
    assert error_of(exc_type, **kwargs) == message


def test_the_first_failing_keyword_is_raised():
    # Keywords apply in call order; a refused one ends the construction.
    assert error_of(ValueError, nemin=-1, matching=1) == "nemin must be a non-negative int, got -1"
    assert error_of(TypeError, bogus=1, nemin=-1) == "unknown setting 'bogus'"


def test_lowering_rules():
    # Scaling names lower-case with full Unicode rules (final sigma included), ordering names
    # and the candidates of the race with ASCII rules only: the error quotes the lowered text.
    assert error_of(ValueError, scaling="\u00c9T\u00c9") == SCALING_NAMES + "'\u00e9t\u00e9'"
    assert error_of(ValueError, scaling="\u03a3\u0391\u03a3") == SCALING_NAMES + "'\u03c3\u03b1\u03c2'"
    assert error_of(ValueError, ordering="\u00c9T\u00c9") == ORDERING_NAMES + "'\u00c9t\u00c9'"
    assert error_of(ValueError, race_candidates=["AMD", "\u00c9T\u00c9"]) == ORDERING_NAMES + "'\u00c9t\u00c9'"
    # The Kelvin sign lower-cases to an ASCII 'k' only under Unicode rules.
    assert error_of(ValueError, scaling="\u212a") == SCALING_NAMES + "'k'"
    assert error_of(ValueError, ordering="\u212a") == ORDERING_NAMES + "'\u212a'"
    # The text of the 'auto' pair lower-cases with Unicode rules too.
    assert m.Settings(threads=("AUTO", 2)).to_dict()["threads"] == ("auto", 2)


def test_external_scaling_does_not_rebuild():
    s = m.Settings(scaling=np.array([1.0, 0.5]))

    d = s.to_dict()

    assert d["scaling"] == "external"
    with pytest.raises(ValueError) as info:
        m.Settings(**d)
    assert str(info.value) == SCALING_NAMES + "'external'"


def test_threads_export():
    assert m.Settings().to_dict()["threads"] is None
    assert m.Settings(threads=None).to_dict()["threads"] is None
    # The default budget given explicitly exports as the pair, not as None.
    assert m.Settings(threads=("auto", 4)).to_dict()["threads"] == ("auto", 4)


def test_export_rebuilds_the_same_settings():
    stop = m.Interrupt()
    s = m.Settings(
        threads=("auto", 6), preconditioner=1e-8, force_accept=True, drop_tol=0.0,
        factor_dtype="c8", ordering="nd", race_candidates=["rcm", "amd"], scaling="mc64",
        relax=(100, 7), amalgamation="renumber", pivot_threshold=1.0, matching=False,
        nd_init_trials=1024, nemin=2**40, interrupt=stop,
    )

    d = s.to_dict()
    rebuilt = m.Settings(**d).to_dict()

    assert repr(m.Settings(**d)) == repr(s)
    assert {k: v for k, v in rebuilt.items() if k != "interrupt"} == {
        k: v for k, v in d.items() if k != "interrupt"
    }
    stop.cancel()
    assert rebuilt["interrupt"].is_set and d["interrupt"].is_set


def test_to_dict_is_a_fresh_copy():
    s = m.Settings(race_candidates=["amd"])

    d = s.to_dict()
    d["race_candidates"].append("rcm")
    d["nemin"] = 1

    assert s.to_dict()["race_candidates"] == ["amd"]
    assert s.to_dict()["nemin"] == 16


def test_settings_share_the_interrupt_flag():
    stop = m.Interrupt()
    s = m.Settings(interrupt=stop)

    exported = s.to_dict()["interrupt"]

    assert exported is not stop and type(exported) is m.Interrupt
    assert repr(s).endswith("interrupt=Interrupt(is_set=false))")
    stop.cancel()
    assert exported.is_set
    assert repr(s).endswith("interrupt=Interrupt(is_set=true))")
    exported.reset()
    assert not stop.is_set


def test_interrupt():
    stop = m.Interrupt()

    assert stop.is_set is False and repr(stop) == "Interrupt(is_set=false)"
    assert stop.cancel() is None
    stop.cancel()
    assert stop.is_set is True and repr(stop) == "Interrupt(is_set=true)"
    assert stop.reset() is None
    stop.reset()
    assert stop.is_set is False and repr(stop) == "Interrupt(is_set=false)"


def test_interrupt_frame():
    assert str(inspect.signature(m.Interrupt)) == "()"
    assert m.Interrupt.__module__ == "tovek"
    assert m.Interrupt.cancel.__doc__ == "Request cancellation of the factorization(s) carrying this flag."
    assert m.Interrupt.reset.__doc__ == "Clear the flag so later factorizations run to completion again."
    assert m.Interrupt.is_set.__doc__ == "``True`` once :meth:`cancel` was called and not yet :meth:`reset`."
    for args, kwargs in [((1,), {}), ((), {"flag": True})]:
        with pytest.raises(TypeError):
            m.Interrupt(*args, **kwargs)
    with pytest.raises(TypeError):
        m.Interrupt().cancel(1)
    with pytest.raises(AttributeError):
        m.Interrupt().is_set = True
    assert m.Interrupt().is_set is False  # each object has its own flag
