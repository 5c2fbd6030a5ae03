"""METIS's nested dissection (PyPI pymetis, a black-box peer) on the patterns nd_bench wrote.

For each DIR/<name>.csc (int64 n, int64 nnz, int32 col_ptr[n + 1], int32 row_idx[nnz], diagonal
kept) writes DIR/<name>.perm (int32 elimination order: entry k is the vertex at position k)
and DIR/<name>.time (seconds of the ordering call, best of the runs). Runs in the peers venv
only; without pymetis it says so and writes nothing, and nd_bench shows no METIS columns.

Usage: python bench/nd_peers.py DIR
"""

import pathlib
import sys
import time
import warnings

import numpy as np


def read_pattern(path):
    raw = path.read_bytes()
    n, nnz = np.frombuffer(raw, dtype=np.int64, count=2)
    col_ptr = np.frombuffer(raw, dtype=np.int32, count=n + 1, offset=16).astype(np.int64)
    rows = np.frombuffer(raw, dtype=np.int32, count=nnz, offset=16 + 4 * (n + 1))
    return int(n), col_ptr, rows


def without_diagonal(n, col_ptr, rows):
    cols = np.repeat(np.arange(n, dtype=np.int64), np.diff(col_ptr))
    keep = rows != cols
    xadj = np.zeros(n + 1, dtype=np.int64)
    np.cumsum(np.bincount(cols[keep], minlength=n), out=xadj[1:])
    return xadj, rows[keep].astype(np.int64)


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    folder = pathlib.Path(sys.argv[1])
    try:
        import pymetis
    except ImportError:
        print("nd_peers: pymetis is not installed in this environment; no METIS columns")
        return
    # The xadj/adjncy keywords are the plain form of the graph; newer releases only warn.
    warnings.filterwarnings("ignore", category=DeprecationWarning)
    for path in sorted(folder.glob("*.csc")):
        n, col_ptr, rows = read_pattern(path)
        xadj, adjncy = without_diagonal(n, col_ptr, rows)
        runs = 1 if n > 200000 else 3
        best = float("inf")
        for _ in range(runs):
            start = time.perf_counter()
            perm, _iperm = pymetis.nested_dissection(xadj=xadj, adjncy=adjncy)
            best = min(best, time.perf_counter() - start)
        # METIS's perm: position k of the reordered matrix holds original vertex perm[k].
        np.asarray(perm, dtype=np.int32).tofile(path.with_suffix(".perm"))
        path.with_suffix(".time").write_text(f"{best:.6f}\n")
        print(f"nd_peers: {path.stem}: {best:.3f} s")


if __name__ == "__main__":
    main()
