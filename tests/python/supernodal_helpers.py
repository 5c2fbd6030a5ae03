"""Matrices and calls shared by the tests of the supernodal LU and LDL^T roads."""

import numpy as np
import scipy.sparse as sp

import tovek._tovek as m


def canonical(a):
    a = sp.csc_matrix(a)
    a.sum_duplicates()
    a.sort_indices()
    return a


def arrays(a):
    """``(n, indptr, indices, data)`` of a canonical CSC matrix, indices as int64."""
    a = canonical(a)
    return a.shape[0], a.indptr.astype(np.int64), a.indices.astype(np.int64), a.data


def lower(a):
    return canonical(sp.tril(a))


def laplacian(k, dims=2, shift=0.0, dtype=np.float64):
    """The (2·dims)+1-point Laplacian on a k^dims grid minus ``shift``·I."""
    t = sp.diags([-np.ones(k - 1), 2 * np.ones(k), -np.ones(k - 1)], [-1, 0, 1])
    eye = sp.identity(k)
    a = t
    for _ in range(dims - 1):
        a = sp.kron(a, eye) + sp.kron(sp.identity(a.shape[0]), t)
    return canonical((a - shift * sp.identity(a.shape[0])).astype(dtype))


def convection_diffusion(k, beta=0.3, dtype=np.float64):
    """A 2-D convection-diffusion operator: unsymmetric, structurally symmetric."""
    t = sp.diags([-(1 + beta) * np.ones(k - 1), 2 * np.ones(k), -(1 - beta) * np.ones(k - 1)],
                 [-1, 0, 1])
    eye = sp.identity(k)
    return canonical((sp.kron(t, eye) + sp.kron(eye, t)).astype(dtype))


def kkt(n_primal, n_dual, reg=1e-8, seed=0):
    """A regularized saddle-point matrix [[H, B^T], [B, -reg I]] with H SPD."""
    rng = np.random.default_rng(seed)
    h = laplacian(int(np.sqrt(n_primal)), 2) + sp.identity(int(np.sqrt(n_primal)) ** 2)
    p = h.shape[0]
    b = sp.random(n_dual, p, density=3.0 / p, random_state=seed, format="csr")
    b = b + sp.csr_matrix((np.ones(n_dual), (np.arange(n_dual), rng.permutation(p)[:n_dual])),
                          shape=(n_dual, p))
    return canonical(sp.bmat([[h, b.T], [b, -reg * sp.identity(n_dual)]]))


def analyze_lu(a, **kwargs):
    return m.analyze_lu(*arrays(a), **kwargs)


def analyze_ldlt(a, **kwargs):
    return m.analyze_ldlt(*arrays(lower(a)), **kwargs)
