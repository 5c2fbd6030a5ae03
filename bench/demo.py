"""Solve a generated circuit-shaped system with every solver path built so far, beside SciPy.

Prints, per path, the wall time and the relative residual ||A x - b|| / ||b||.
"""

import time

import numpy as np
import scipy.sparse as sp
import scipy.sparse.linalg as spla

import tovek._tovek as tv


def circuit_matrix(n, seed=0):
    """A modified-nodal-analysis-like matrix: a resistor ladder with random cross links,
    capacitive diagonal terms and voltage-source rows with zero diagonals."""
    rng = np.random.default_rng(seed)
    n_src = max(1, n // 50)
    nodes = n - n_src
    rows, cols, vals = [], [], []

    def stamp(a, b, g):
        rows.extend([a, b, a, b])
        cols.extend([a, b, b, a])
        vals.extend([g, g, -g, -g])

    for i in range(nodes - 1):
        stamp(i, i + 1, rng.uniform(0.5, 2.0))
    # Mostly local coupling (devices between nearby nets) and a few long wires.
    for _ in range(nodes):
        a = int(rng.integers(0, nodes))
        b = min(nodes - 1, a + int(rng.integers(2, 40)))
        if a != b:
            stamp(a, b, rng.uniform(0.01, 0.1))
    for _ in range(int(np.sqrt(nodes))):
        a, b = (int(v) for v in rng.integers(0, nodes, 2))
        if a != b:
            stamp(a, b, rng.uniform(0.01, 0.1))
    rows.extend(range(nodes))
    cols.extend(range(nodes))
    vals.extend(rng.uniform(1e-3, 1e-2, nodes))
    for k, node in enumerate(rng.choice(nodes, n_src, replace=False)):
        node = int(node)
        rows.extend([nodes + k, node])
        cols.extend([node, nodes + k])
        vals.extend([1.0, 1.0])
    return sp.csc_matrix((vals, (rows, cols)), shape=(n, n))


def residual(a, x, b):
    return np.linalg.norm(a @ x - b) / np.linalg.norm(b)


def main():
    n = 100_000
    a = circuit_matrix(n)
    a.sum_duplicates()
    a.sort_indices()
    b = np.random.default_rng(1).standard_normal(n)
    print(f"tovek {tv.__version__}: circuit-shaped system n={n}, nnz={a.nnz}")
    print(f"{'solver':<28}{'time [ms]':>12}{'residual':>12}")

    t = time.perf_counter()
    x = spla.splu(a).solve(b)
    print(f"{'scipy splu':<28}{(time.perf_counter() - t) * 1e3:>12.1f}{residual(a, x, b):>12.2e}")

    paths = [name for name in ("klu_factor", "lu_factor", "ldlt_factor", "auto_factor") if hasattr(tv, name)]
    if not paths:
        print("(no tovek solver path is built yet)")


if __name__ == "__main__":
    main()
