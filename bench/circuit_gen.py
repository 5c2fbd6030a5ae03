"""Generated circuit-shaped sparse matrices, the kind the KLU path is built for.

A modified-nodal-analysis system: cells of a few dozen nets (a chain through each cell and a few
links inside it) joined by a tree of wires, two rails that touch one net in twenty, a leakage
(and, for complex types, capacitive) term on every net, voltage-controlled current sources that
make the pattern unsymmetric, voltage-source branches with zero diagonals (so the factorization
must permute rows), and one-way input and output stages that the block triangular form splits
into many blocks of one. The fill stays a small multiple of the matrix, as in real circuits.
Used by the demo, the benchmarks and the Python tests."""

import numpy as np
import scipy.sparse as sp


def circuit(n, seed=0, dtype=np.float64, leak=(1e-3, 1e-2), omega=0.0):
    """A canonical ``n x n`` CSC circuit matrix of ``dtype``.

    ``leak`` bounds the conductance to ground of every node (larger values give a better
    conditioned matrix); ``omega`` adds capacitive imaginary parts for the complex types.
    """
    if n < 16:
        raise ValueError("circuit matrices start at n = 16")
    rng = np.random.default_rng(seed)
    n_src = max(1, n // 100)
    n_stage = n // 10
    nodes = n - n_src - n_stage
    complex_type = np.dtype(dtype).kind == "c"
    rows, cols, vals = [], [], []

    def add(r, c, v):
        rows.append(np.asarray(r, np.int64))
        cols.append(np.asarray(c, np.int64))
        vals.append(np.asarray(v, np.complex128))

    def admittance(size, lo, hi):
        g = rng.uniform(lo, hi, size).astype(np.complex128)
        if complex_type:
            g = g + 1j * omega * rng.uniform(0.0, 1e-2, size)
        return g

    def conductance(a, b, lo, hi):
        keep = a != b
        a, b = a[keep], b[keep]
        g = admittance(a.size, lo, hi)
        add(np.concatenate([a, b, a, b]), np.concatenate([a, b, b, a]),
            np.concatenate([g, g, -g, -g]))

    # Cells of 4 to 40 nets each: a chain through the cell plus a few links inside it.
    sizes = rng.integers(4, 41, nodes // 4 + 1)
    starts = np.concatenate([[0], np.cumsum(sizes)])
    starts = starts[starts < nodes]
    cell_of = np.repeat(np.arange(starts.size), np.diff(np.append(starts, nodes)))
    first = starts[cell_of]
    last = np.append(starts[1:], nodes)[cell_of] - 1
    a = np.arange(nodes)
    chain = a[a < last]
    conductance(chain, chain + 1, 0.5, 2.0)
    span = np.maximum(last - first, 1)
    inner = first + rng.integers(0, 1 << 30, nodes) % span
    conductance(a, inner, 0.05, 0.5)
    # Cells meet at their first net: a random tree of wires between cells, plus two rails
    # (power and ground) that touch one net in twenty.
    heads = starts[1:]
    parents = starts[rng.integers(0, np.arange(1, starts.size))]
    conductance(heads, parents, 0.5, 2.0)
    rails = rng.choice(nodes, 2, replace=False)
    for rail in rails:
        touch = rng.choice(nodes, max(1, nodes // 20), replace=False)
        conductance(touch, np.full(touch.size, rail), 0.01, 0.1)
    # Ground leakage (and capacitance) on every net.
    g = admittance(nodes, *leak)
    if complex_type:
        g = g + 1j * omega * rng.uniform(1e-3, 1e-2, nodes)
    add(a, a, g)
    # Voltage-controlled current sources inside cells: unsymmetric entries.
    m = max(1, nodes // 10)
    c = rng.integers(0, nodes, m)
    t = first[c] + rng.integers(0, 1 << 30, m) % span[c]
    gm = rng.uniform(0.01, 0.05, m)
    add(t, c, gm)
    # Voltage sources on the rails and on cell heads: a branch row and column each, with a zero
    # diagonal, so the factorization has to permute rows.
    src = nodes + np.arange(n_src)
    heads_free = np.setdiff1d(starts, rails)
    node = np.concatenate([rails, rng.permutation(heads_free)])[:n_src]
    assert node.size == n_src, "every voltage source needs a net of its own"
    ones = np.ones(n_src)
    add(np.concatenate([src, node]), np.concatenate([node, src]), np.concatenate([ones, ones]))
    # One-way stages outside the feedback loops of the circuit: input stages, each driven by the
    # one before it and read by a circuit net, and output stages, each reading the one before it
    # (the first reads a circuit net). The block triangular form makes every stage a block.
    if n_stage:
        stage = nodes + n_src + np.arange(n_stage)
        add(stage, stage, rng.uniform(1.0, 2.0, n_stage))
        inputs, outputs = stage[: n_stage // 2], stage[n_stage // 2:]
        if inputs.size:
            add(inputs[1:], inputs[:-1], -rng.uniform(0.1, 0.5, inputs.size - 1))
            readers = rng.integers(0, nodes, inputs.size)
            add(readers, inputs, -rng.uniform(0.01, 0.05, inputs.size))
        prev = np.concatenate([[int(rng.integers(0, nodes))], outputs[:-1]])
        add(outputs, prev, -rng.uniform(0.1, 0.5, outputs.size))

    r, c, v = (np.concatenate(x) for x in (rows, cols, vals))
    if not complex_type:
        v = v.real
    a = sp.csc_matrix((v.astype(dtype), (r, c)), shape=(n, n))
    a.sum_duplicates()
    a.sort_indices()
    return a


def staged_circuit(stages=100, nodes=1000, sources=5, links=1.5, reach=105, coupling=5, seed=0,
                   dtype=np.float64):
    """A circuit of ``stages`` stages of ``nodes`` nets each with wide coupling between them.

    Inside a stage: a chain through its nets plus ``links`` random resistors per net, each to a
    net at most ``reach`` places along the chain, a leakage to ground on every net and
    ``sources`` voltage sources on distinct nets (a branch row and column each, zero diagonal). Between stages: ``coupling`` controlled sources per stage from
    a net of the stage to a net of any other stage, one way each, so the stages form one large
    strongly connected block with an unsymmetric pattern. The links make each stage's factor
    denser than a real circuit's: with the defaults the KLU analysis predicts about 29 flops per
    entry, enough to send the matrix to the supernodal side of the automatic road.
    """
    rng = np.random.default_rng(seed)
    total = stages * nodes
    n = total + stages * sources
    rows, cols, vals = [], [], []

    def add(r, c, v):
        rows.append(np.asarray(r, np.int64))
        cols.append(np.asarray(c, np.int64))
        vals.append(np.asarray(v, np.float64))

    def conductance(a, b, lo, hi):
        keep = a != b
        a, b = a[keep], b[keep]
        g = rng.uniform(lo, hi, a.size)
        add(np.concatenate([a, b, a, b]), np.concatenate([a, b, b, a]),
            np.concatenate([g, g, -g, -g]))

    base = np.repeat(np.arange(stages) * nodes, nodes)
    local = np.tile(np.arange(nodes), stages)
    chain = np.flatnonzero(local < nodes - 1)
    conductance(chain, chain + 1, 0.5, 2.0)
    m = int(links * total)
    a = rng.integers(0, total, m)
    b = np.minimum(local[a] + rng.integers(1, reach + 1, m), nodes - 1)
    conductance(a, base[a] + b, 0.05, 0.5)
    add(np.arange(total), np.arange(total), rng.uniform(1e-3, 1e-2, total))
    src = total + np.arange(stages * sources)
    node = (np.arange(stages * sources) // sources) * nodes + np.concatenate(
        [rng.choice(nodes, sources, replace=False) for _ in range(stages)])
    ones = np.ones(src.size)
    add(np.concatenate([src, node]), np.concatenate([node, src]), np.concatenate([ones, ones]))
    k = stages * coupling
    c = rng.integers(0, total, k)
    t = (c // nodes + rng.integers(1, stages, k)) % stages * nodes + rng.integers(0, nodes, k)
    add(t, c, rng.uniform(0.01, 0.05, k))

    r, c, v = (np.concatenate(x) for x in (rows, cols, vals))
    out = sp.csc_matrix((v.astype(dtype), (r, c)), shape=(n, n))
    out.sum_duplicates()
    out.sort_indices()
    return out
