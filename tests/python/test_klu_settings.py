"""KluSettings: its nine keywords, their errors, the export and the shared interrupt flag."""

import inspect
import math

import numpy as np
import pytest

import tovek._tovek as m

DEFAULT_REPR = (
    "KluSettings(pivot_threshold=0.001, row_scaling=True, btf=True, matching=True, "
    "parallel=None, par_min_nnz=8000, par_min_work=200000, par_min_ratio=2.0, interrupt=None)"
)
KEYS = [
    "pivot_threshold", "row_scaling", "btf", "matching", "parallel", "par_min_nnz",
    "par_min_work", "par_min_ratio", "interrupt",
]

# (keyword, accepted values with their export, refused values, expected-form text)
KEYWORDS = [
    ("pivot_threshold", [(1, 1.0), (0.5, 0.5), (np.float32(0.25), 0.25), (-1.0, -1.0)],
     ["0.1", [1.0]], "a float"),
    ("par_min_ratio", [(3, 3.0), (math.inf, math.inf)], ["2", 1j], "a float"),
    ("row_scaling", [(False, False), (np.bool_(False), False), (True, True)], [1, 0, "no"], "a bool"),
    ("btf", [(False, False), (True, True)], [1, np.int64(0)], "a bool"),
    ("matching", [(False, False), (np.bool_(True), True)], [0, 1.0], "a bool"),
    ("parallel", [(True, True), (False, False), (np.bool_(True), True)], [1, 0, "auto"],
     "a bool or None"),
    ("par_min_nnz", [(0, 0), (np.int64(5), 5), (2**64 - 1, 2**64 - 1)],
     [-5, 2**64, 8000.0, "8000"], "an int"),
    ("par_min_work", [(1, 1), (np.uint32(7), 7)], [200000.0, -1], "an int"),
]


@pytest.mark.parametrize("key,accepted,refused,form", KEYWORDS, ids=[k[0] for k in KEYWORDS])
def test_keyword(key, accepted, refused, form):
    for value, exported in accepted:
        got = m.KluSettings(**{key: value}).to_dict()[key]
        assert got == exported and type(got) is type(exported), (value, got)
    for value in refused:
        with pytest.raises(ValueError) as info:
            m.KluSettings(**{key: value})
        assert str(info.value) == f"{key} must be {form}, got {value!r}"
    assert m.KluSettings(**{key: None}).to_dict() == m.KluSettings().to_dict()


def test_defaults_repr_and_frame():
    s = m.KluSettings()

    assert repr(s) == DEFAULT_REPR
    assert list(s.to_dict()) == KEYS
    assert str(inspect.signature(m.KluSettings)) == "(**kwargs)"
    assert m.KluSettings.__module__ == "tovek"
    assert m.KluSettings.to_dict.__doc__ == (
        "The settings as a plain dictionary, one key per keyword argument."
    )
    for key, value in s.to_dict().items():
        assert f"  {key}={value!r} " in m.KluSettings.__doc__, key
    with pytest.raises(TypeError):
        m.KluSettings(True)
    with pytest.raises(TypeError):
        type("Sub", (m.KluSettings,), {})


def test_messages_named_by_the_klu_path():
    cases = [
        (dict(par_min_nnz=-5), ValueError, "par_min_nnz must be an int, got -5"),
        (dict(par_min_work=2e5), ValueError, "par_min_work must be an int, got 200000.0"),
        (dict(parallel=1), ValueError, "parallel must be a bool or None, got 1"),
        (dict(btf=1), ValueError, "btf must be a bool, got 1"),
        (dict(interrupt=True), ValueError, "interrupt must be an tovek.Interrupt, got True"),
        (dict(interrupt=m.Interrupt), ValueError,
         "interrupt must be an tovek.Interrupt, got <class 'tovek.Interrupt'>"),
        (dict(threads=2), TypeError, "unknown KLU setting 'threads'"),
        (dict(nemin=16), TypeError, "unknown KLU setting 'nemin'"),
        (dict(Btf=True), TypeError, "unknown KLU setting 'Btf'"),
        (dict(btf=1, bogus=1), ValueError, "btf must be a bool, got 1"),
    ]
    for kwargs, exc_type, message in cases:
        with pytest.raises(exc_type) as info:
            m.KluSettings(**kwargs)
        assert str(info.value) == message, kwargs
    assert repr(m.KluSettings(threads=None, bogus=None)) == DEFAULT_REPR
    assert repr(m.KluSettings(parallel=None)) == DEFAULT_REPR


def test_export_rebuilds_and_shares_the_flag():
    stop = m.Interrupt()
    s = m.KluSettings(pivot_threshold=1, row_scaling=False, btf=False, matching=False,
                      parallel=False, par_min_nnz=1, par_min_work=2, par_min_ratio=0.5,
                      interrupt=stop)

    d = s.to_dict()
    rebuilt = m.KluSettings(**d)

    assert repr(rebuilt) == repr(s)
    assert repr(s).endswith("par_min_ratio=0.5, interrupt=Interrupt(is_set=false))")
    assert d["interrupt"] is not stop
    stop.cancel()
    assert rebuilt.to_dict()["interrupt"].is_set
    assert repr(rebuilt).endswith("interrupt=Interrupt(is_set=true))")
    rebuilt.to_dict()["interrupt"].reset()
    assert not stop.is_set


def test_a_later_interrupt_replaces_the_flag():
    first, second = m.Interrupt(), m.Interrupt()
    s = m.KluSettings(interrupt=first)

    rebuilt = m.KluSettings(**{**s.to_dict(), "interrupt": second})
    first.cancel()

    assert not rebuilt.to_dict()["interrupt"].is_set
    assert s.to_dict()["interrupt"].is_set  # the first settings keep their flag


def test_module_registers_the_settings_classes_first():
    names = [k for k in vars(m) if not k.startswith("__")]

    assert names[:5] == ["KRYLOV_TOL", "KRYLOV_MAX_ITER", "Settings", "KluSettings", "Interrupt"]
