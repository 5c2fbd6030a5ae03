"""How fast any schedule could replay a KLU refactorization, from the factor's pattern.

For each matrix it factors once with the parallel replay on and weighs every column of the
replay by its multiply-adds (|L(:, j)| for every U(j, k)) plus a per-column overhead (the
scatter, pivot and store: 32 as the replay plan counts, or 128 as the brief-replay bar counts).
From these it prints

  work     the sum over all columns (the serial replay);
  path     the longest chain of the replay's waits: a column takes its U entries in increasing
           row and waits for column r only before its update with L(:, r) (blocks are
           independent of each other, so the longest chain of any block);
  bound p  work / max(work / p, path): the best speed-up any schedule could reach on p workers;
  plan p   the same with the mode of each block as the replay plan gives it (a block replayed
           serially counts as one chain of its whole work; without blocks side by side the
           blocks follow one another, each at max(its work / p, its chain));
  claim p  the largest block's work over the time p workers take for it when each claims the
           next column in the replay's order (level by level, increasing within a level) as soon
           as it is free, and waits as the replay does, a wait costing nothing: how much of the
           bound the claim order itself gives up.

The serial parts around the replay (taking the values, the row scaling's merge, the call
itself) are not counted, so the figures bound the speed-up from above.

Usage: PYTHONPATH=build/release/pkg python bench/klu_replay_bound.py [--sizes N,...] [--no-real]
       [--workers 4,6]
"""

import argparse
import pathlib
import sys
import types

import numpy as np

import tovek._tovek as tv

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import klu_vs_scipy  # noqa: E402

TARGETS = ["cage8", "sherman5", "bcsstk21", "bcsstk09", "fidapex6"]


def chains(f, overhead):
    """Per block: (work, longest chain, whether the plan replays it with dependency-driven
    workers), columns weighed by their multiply-adds plus `overhead`. The chain follows the
    replay's waits: column k takes its U entries in increasing row, waiting for column r only
    before the update with L(:, r), so it may start before the columns it needs are done."""
    lower = f.L.tocsc()
    upper = f.U.tocsc()
    upper.sort_indices()
    lcount = (np.diff(lower.indptr) - 1).tolist()  # strictly below the unit diagonal
    uptr = upper.indptr.tolist()
    urows = upper.indices.tolist()
    bp = [int(v) for v in f.block_ptr]
    out = []
    for b in range(len(bp) - 1):
        k1, k2 = bp[b], bp[b + 1]
        s = k2 - k1
        if s == 1:
            out.append((overhead, overhead, False))
            continue
        done = {}
        level = {}
        madds = 0
        path = 0.0
        for k in range(k1, k2):
            t = 0.0
            lv = 0
            for q in range(uptr[k], uptr[k + 1]):
                r = urows[q]
                if r >= k:
                    continue
                t = max(t, done[r]) + lcount[r]
                madds += lcount[r]
                lv = max(lv, level[r] + 1)
            done[k] = t + overhead
            level[k] = lv
            path = max(path, done[k])
        work = overhead * s + madds
        levels = max(level.values()) + 1
        # The plan's choice for a forced parallel replay (its work counts 32 per column).
        dependency = levels >= 2 and (32 * s + madds) // s >= 512
        out.append((work, path, dependency))
    return out


def claimed(f, overhead, ps):
    """The largest block's work over its time on each p in `ps` when p workers claim its
    columns in level order (see the module's text), columns weighed as in `chains`."""
    lower = f.L.tocsc()
    upper = f.U.tocsc()
    upper.sort_indices()
    lcount = (np.diff(lower.indptr) - 1).tolist()
    uptr = upper.indptr.tolist()
    urows = upper.indices.tolist()
    bp = [int(v) for v in f.block_ptr]
    b = max(range(len(bp) - 1), key=lambda b: bp[b + 1] - bp[b])
    k1, k2 = bp[b], bp[b + 1]
    deps = [[r for r in urows[uptr[k]:uptr[k + 1]] if r < k] for k in range(k1, k2)]
    level = {}
    for k in range(k1, k2):
        level[k] = max((level[r] + 1 for r in deps[k - k1]), default=0)
    order = sorted(range(k1, k2), key=lambda k: (level[k], k))
    work = sum(overhead + sum(lcount[r] for r in d) for d in deps)
    out = []
    for p in ps:
        free = [0.0] * p  # when each worker is next free
        done = {}
        for k in order:  # a column's waits name columns claimed before it
            i = min(range(p), key=free.__getitem__)
            t = free[i]
            for r in deps[k - k1]:
                t = max(t, done[r]) + lcount[r]
            done[k] = free[i] = t + overhead
        out.append(work / max(done.values()) if done else 1.0)
    return out


def bounds(blocks, p):
    work = sum(w for w, _, _ in blocks)
    path = max(c for _, c, _ in blocks)
    best = work / max(work / p, path)
    plan_path = max(c if d else w for w, c, d in blocks)
    across = len(blocks) >= 2 and work >= 2 * max(w for w, _, _ in blocks)
    if across:
        plan = work / max(work / p, plan_path)
    else:
        plan = work / sum(max(w / p, c) if d else w for w, c, d in blocks)
    return work, path, best, plan


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sizes", default="50000,100000,300000", help="circuit orders")
    parser.add_argument("--no-real", action="store_true", help="generated circuits only")
    parser.add_argument("--workers", default="4,6", help="worker counts, comma-separated")
    args = parser.parse_args()
    ps = [int(p) for p in args.workers.split(",") if p]
    choose = types.SimpleNamespace(quick=False, sizes=args.sizes, no_real=args.no_real)
    head = (f"{'matrix':<16}{'ovh':>4}{'blocks':>8}{'work':>12}{'path':>11}{'work/path':>10}"
            + "".join(f"{f'bound {p}':>9}{f'plan {p}':>8}{f'claim {p}':>9}" for p in ps))
    print(head)
    print("-" * len(head))
    for name, a, generated in klu_vs_scipy.matrices(choose):
        if not generated and name not in TARGETS:
            continue
        n = a.shape[0]
        f = tv.klu_factor(n, a.indptr.astype(np.int64), a.indices.astype(np.int64), a.data,
                          parallel=True)
        for overhead in (32, 128):
            blocks = chains(f, overhead)
            claims = claimed(f, overhead, ps)
            cells = []
            for p, claim in zip(ps, claims):
                work, path, best, plan = bounds(blocks, p)
                cells.append(f"{best:>8.2f}x{plan:>7.2f}x{claim:>8.2f}x")
            print(f"{name:<16}{overhead:>4}{len(blocks):>8}{work:>12.4g}{path:>11.4g}"
                  f"{work / path:>10.1f}" + "".join(cells), flush=True)
    print("\nbound p: work / max(work / p, path), any schedule; plan p: with the replay plan's "
          "modes (serial blocks whole); claim p: the largest block in the replay's claim order, "
          "waits free. Around the replay nothing is counted.")


if __name__ == "__main__":
    main()
