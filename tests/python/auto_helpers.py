"""Matrices and calls shared by the tests of the automatic road."""

import numpy as np
import scipy.sparse as sp

import tovek._tovek as m
from supernodal_helpers import arrays, canonical, laplacian

# Every pattern takes the supernodal route at this threshold, none at NaN.
SUPERNODAL = {"supernodal_flops_per_entry": 0.0}
KLU = {"supernodal_flops_per_entry": float("nan")}


def analyze(a, **kwargs):
    return m.analyze_auto(*arrays(a), **kwargs)


def factor(a, **kwargs):
    return m.auto_factor(*arrays(a), **kwargs)


def symmetric_and_unsymmetric(k=12, seed=0):
    """A full, structurally symmetric pattern (a shifted 2-D Laplacian) with a symmetric and an
    unsymmetric value set on it, both well conditioned."""
    a = laplacian(k, 2, shift=-4.0)
    rng = np.random.default_rng(seed)
    u = a.copy()
    u.data = u.data * rng.uniform(0.7, 1.3, u.nnz)
    return a, canonical(u)


def sweep_values(a, count, seed=0):
    """`count` value sets on the pattern of the symmetric `a`, alternating symmetric (even
    positions) and unsymmetric ones."""
    rng = np.random.default_rng(seed)
    upper = sp.triu(a, 1)
    for i in range(count):
        s = rng.uniform(0.8, 1.25)
        if i % 2 == 0:
            scaled = upper.copy()
            scaled.data = scaled.data * rng.uniform(0.5, 1.5, scaled.nnz)
            m_ = canonical(scaled + scaled.T + sp.diags(a.diagonal() * s))
        else:
            m_ = a.copy()
            m_.data = m_.data * rng.uniform(0.5, 1.5, m_.nnz) * s
            m_ = canonical(m_)
        yield m_


def relative(x, ref):
    return np.linalg.norm(x - ref) / np.linalg.norm(ref)
