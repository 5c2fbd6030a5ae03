"""Cancellation through an `Interrupt`: a flag set before a call stops every analysis and
factorization of every road, a flag set from another thread part-way through a long call stops
it long before it would have finished, and the automatic road honours a flag given in either
of its settings classes on whichever route the matrix takes."""

import threading
import time

import numpy as np
import pytest
import scipy.sparse as sp

import tovek._tovek as m
from auto_helpers import KLU, SUPERNODAL
from circuit_gen import circuit
from supernodal_helpers import arrays, laplacian, lower

INTERRUPTED = "factorization interrupted by the caller's flag"

GRID = laplacian(8, 3, shift=-0.5)
CIRCUIT = circuit(400, seed=15)

# Every analysis and factorization entry point, called with the keywords `kw`.
CALLS = [
    ("analyze_klu", lambda **kw: m.analyze_klu(*arrays(CIRCUIT), **kw)),
    ("klu_factor", lambda **kw: m.klu_factor(*arrays(CIRCUIT), **kw)),
    ("analyze_lu", lambda **kw: m.analyze_lu(*arrays(GRID), **kw)),
    ("lu_factor", lambda **kw: m.lu_factor(*arrays(GRID), **kw)),
    ("analyze_ldlt", lambda **kw: m.analyze_ldlt(*arrays(lower(GRID)), **kw)),
    ("ldlt_factor", lambda **kw: m.ldlt_factor(*arrays(lower(GRID)), **kw)),
    ("analyze_auto klu", lambda **kw: m.analyze_auto(*arrays(CIRCUIT), **KLU, **kw)),
    ("analyze_auto supernodal", lambda **kw: m.analyze_auto(*arrays(GRID), **SUPERNODAL, **kw)),
    ("auto_factor klu", lambda **kw: m.auto_factor(*arrays(CIRCUIT), **KLU, **kw)),
    ("auto_factor supernodal", lambda **kw: m.auto_factor(*arrays(GRID), **SUPERNODAL, **kw)),
]


@pytest.mark.parametrize("call", [c for _, c in CALLS], ids=[name for name, _ in CALLS])
def test_a_set_flag_stops_every_analysis_and_factorization(call):
    flag = m.Interrupt()
    call(interrupt=flag)
    flag.cancel()

    with pytest.raises(RuntimeError) as info:
        call(interrupt=flag)

    assert str(info.value) == INTERRUPTED


@pytest.mark.parametrize("route", [KLU, SUPERNODAL], ids=["klu", "supernodal"])
@pytest.mark.parametrize("given_in", ["settings", "klu_settings"])
def test_automatic_road_sees_the_flag_of_either_settings_class_on_every_route(route, given_in):
    a = CIRCUIT if route is KLU else GRID
    flag = m.Interrupt()
    flag.cancel()
    holder = m.Settings(interrupt=flag) if given_in == "settings" else m.KluSettings(
        interrupt=flag)

    for call in (m.analyze_auto, m.auto_factor):
        with pytest.raises(RuntimeError) as info:
            call(*arrays(a), **{given_in: holder}, **route)
        assert str(info.value) == INTERRUPTED
    flag.reset()
    assert m.auto_factor(*arrays(a), **{given_in: holder}, **route).backend != "none"


def long_call(name):
    """A call of about a second: the factorizations of one dense front (a poll at each node's
    start alone never sees a cancel inside it) and of a 3-D grid, the analysis of the grid."""
    if name.endswith("dense front"):
        # Sizes for about half a second each on two workers: a shorter call leaves the bound
        # below too small a margin for the scheduling noise of a busy machine.
        size = 3000 if name.startswith("ldlt") else 2400
        rng = np.random.default_rng(0)
        d = rng.uniform(-1.0, 1.0, (size, size))
        a = sp.csc_matrix(d + d.T)
        if name.startswith("ldlt"):
            sym, data = m.analyze_ldlt(*arrays(lower(a)), threads=2), lower(a).data
        else:
            sym, data = m.analyze_lu(*arrays(a), threads=2), a.data
        return lambda **kw: sym.factor(data, **kw)
    grid = laplacian(34, 3, shift=-0.5)
    if name == "lu_factor grid":
        return lambda **kw: m.lu_factor(*arrays(grid), threads=2, **kw)
    if name == "ldlt_factor grid":
        return lambda **kw: m.ldlt_factor(*arrays(lower(grid)), threads=2, **kw)
    if name == "auto_factor grid":
        # Large enough for the L D L^T candidate to be built beside the routing analysis.
        return lambda **kw: m.auto_factor(*arrays(grid), threads=2, **SUPERNODAL, **kw)
    return lambda **kw: m.analyze_ldlt(*arrays(lower(grid)), threads=2, **kw)


@pytest.mark.parametrize("name", ["ldlt dense front", "lu dense front", "ldlt_factor grid",
                                  "lu_factor grid", "analyze_ldlt grid", "auto_factor grid"])
def test_a_cancel_from_another_thread_ends_a_long_call_early(name):
    # The bound is loose on purpose: a shared machine may slow any run, but a call that polls
    # only some of its phases runs on to its end, past the uncancelled duration.
    call = long_call(name)
    full = float("inf")
    for _ in range(2):  # the first run may pay for pools and pages the later ones find
        start = time.perf_counter()
        call()
        full = min(full, time.perf_counter() - start)
    for share in (0.25, 0.5):
        for _ in range(4):
            error, spent, set_at = cancelled_part_way(call, share * full)
            if error is not None or set_at < spent:
                break
            # The call ended before the flag was set (a run faster than the measured one):
            # that says nothing; try again with the flag set sooner.
            share /= 2

        assert error is not None, (share, spent, full)
        assert str(error) == INTERRUPTED, share
        assert spent < share * full + 0.5 * full, (share, spent, full)


def cancelled_part_way(call, delay):
    """Runs `call` with a flag set `delay` seconds after its start; returns the error it raised
    (or None), the seconds it took, and the second at which the flag was set."""
    flag = m.Interrupt()
    set_at = []
    start = time.perf_counter()

    def cancel():
        set_at.append(time.perf_counter() - start)
        flag.cancel()

    timer = threading.Timer(delay, cancel)
    timer.start()
    try:
        call(interrupt=flag)
        error = None
    except RuntimeError as e:
        error = e
    spent = time.perf_counter() - start
    timer.join()
    return error, spent, set_at[0]


def test_a_cancel_inside_the_automatic_ldlt_factor_ends_the_call_before_any_lu_analysis():
    # Symmetric values go to L D L^T first; a failure there sends them to LU, whose analysis
    # would be made before its factorization sees the flag.
    flag = m.Interrupt()
    seen = []

    def sink(level, message):
        seen.append(message)
        if message.startswith("ldlt: input program"):
            flag.cancel()

    old = m.log_level()
    m.set_log_level("debug")
    m.set_log_sink(sink)
    try:
        with pytest.raises(RuntimeError) as info:
            m.auto_factor(*arrays(GRID), interrupt=flag, **SUPERNODAL)
    finally:
        m.set_log_sink(None)
        m.set_log_level(old)
    assert str(info.value) == INTERRUPTED
    assert any(s.startswith("ldlt: input program") for s in seen)
    assert not any(s.startswith("lu analyze") for s in seen), seen
