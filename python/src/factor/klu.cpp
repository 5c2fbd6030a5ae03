// The `Klu` class: common factor properties, `diagnostics()`, the three solves, the KLU factor
// getters and the numeric-only refactorization.
//
// Every call takes the object's borrow flag first: shared for reads and solves (held across the
// GIL release of a solve), exclusive for `refactor`, so a refactorization never overlaps a read
// of the factor or of the kept matrix. A refused borrow fails at once, without waiting.

#include "factor/klu.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <span>
#include <string>
#include <type_traits>

#include "common/args.hpp"
#include "common/arrays.hpp"
#include "common/errors.hpp"
#include "common/gil.hpp"
#include "common/results.hpp"
#include "common/types.hpp"
#include "factor/factor_members.hpp"

namespace tovek::py::factor {
namespace {

using members::dtype;
using members::read;

// A factor part as a `scipy.sparse.csc_matrix`.
template <class T>
PyObject* sparse_part(ModuleState& state, const sparse::GeneralCsc<T>& part) {
    // Only one dimension is passed because a part is square, n by n. `release()` gives the new
    // reference to the caller; without it the temporary would drop its reference at the end of the
    // statement.
    return csc_matrix<T>(state, part.col_ptr, part.row_idx, part.values, part.n).release();
}

// The factor's values are exported only while they are usable: after a failed refactorization
// they are partly new, partly old, and match no matrix.
template <class P>
const P& usable(const P& pair) {
    // The check stands before the return, so a getter written as `usable(p).solver...` meets the
    // error before it touches a value. `L`, `U`, `F` and `row_scale` go through here. The counts,
    // the permutations and `block_ptr` do not: a replay works on the recorded pivot order and the
    // same pattern, so they stay readable after a failed one.
    if (auto ok = pair.solver.check_usable(); !ok) raise_core(ok.error());
    return pair;
}

// Properties ----------------------------------------------------------------------------------

PyObject* get_factor_nnz(PyObject* self, void*) noexcept {
    return read<KluObject>(
        self, [](ModuleState&, const auto& p) { return py_u64(p.solver.factors().factor_nnz()); });
}

PyObject* get_n_perturbed(PyObject* self, void*) noexcept {
    // The pair is ignored, yet the call still goes through `read`, so this getter takes the shared
    // borrow and is refused during a running `refactor` just like its neighbours.
    return read<KluObject>(self, [](ModuleState&, const auto&) { return py_u64(0); });
}

PyObject* get_heap_bytes(PyObject* self, void*) noexcept {
    // Sizes do not depend on whether the last replay succeeded, so there is no `usable` check. The
    // kept matrix is counted because the object holds it for its whole life, as the target that
    // `refactor` writes new values into.
    return read<KluObject>(self, [](ModuleState&, const auto& p) {
        return py_u64(p.solver.heap_bytes() + kept_bytes(p.kept));
    });
}

PyObject* get_n_blocks(PyObject* self, void*) noexcept {
    // This is one less than the length of `block_ptr`: boundaries 0, 2, 5 describe two blocks, of
    // sizes 2 and 3.
    return read<KluObject>(
        self, [](ModuleState&, const auto& p) { return py_u64(p.solver.factors().n_blocks()); });
}

PyObject* get_l(PyObject* self, void*) noexcept {
    return read<KluObject>(self, [](ModuleState& s, const auto& p) {
        return sparse_part(s, usable(p).solver.l_matrix());
    });
}

PyObject* get_u(PyObject* self, void*) noexcept {
    return read<KluObject>(self, [](ModuleState& s, const auto& p) {
        return sparse_part(s, usable(p).solver.u_matrix());
    });
}

PyObject* get_f(PyObject* self, void*) noexcept {
    // F is what the block diagonal product L U leaves out. Take unit scaling, identity
    // permutations and `block_ptr` 0, 1, 2 for the matrix with rows (4, 2) and (0, 3): L is the
    // identity, U is diag(4, 3), and F holds the single entry 2 at row 0, column 1, so that L U +
    // F gives the matrix back.
    return read<KluObject>(self, [](ModuleState& s, const auto& p) {
        return sparse_part(s, usable(p).solver.f_matrix());
    });
}

PyObject* get_perm_r(PyObject* self, void*) noexcept {
    // The array maps factored positions to rows of A, not the other way round: with `perm_r` = (2,
    // 0, 1), row 0 of the factored matrix is row 2 of A. That is the direction NumPy indexing
    // `A[perm_r]` expects.
    return read<KluObject>(self, [](ModuleState& s, const auto& p) {
        return detail::int64_array(s, p.solver.factors().perm_r()).release();
    });
}

PyObject* get_perm_c(PyObject* self, void*) noexcept {
    // Kept apart from `perm_r` because rows and columns are permuted independently here; a caller
    // who maps a solution back to the order of A needs this one, not the row permutation.
    return read<KluObject>(self, [](ModuleState& s, const auto& p) {
        return detail::int64_array(s, p.solver.factors().perm_c()).release();
    });
}

PyObject* get_block_ptr(PyObject* self, void*) noexcept {
    return read<KluObject>(self, [](ModuleState& s, const auto& p) {
        return detail::int64_array(s, p.solver.factors().block_ptr()).release();
    });
}

PyObject* get_row_scale(PyObject* self, void*) noexcept {
    return read<KluObject>(self, [](ModuleState& s, const auto& p) {
        // The scale belongs to the values of one factorization, so it is guarded like the factors
        // it goes with.
        const auto& scale = usable(p).solver.factors().row_scale();
        // The elements are copied into a fresh vector of doubles, whatever the scalar of the
        // matrix. The array handed to Python therefore has no tie to the solver's own storage, and
        // a later `refactor` cannot change it under the caller.
        return array1(s, Vec<double>(scale.begin(), scale.end())).release();
    });
}

PyObject* klu_repr(PyObject* self) noexcept {
    // Only sizes and the dtype are printed, so the text can still be made after a failed
    // refactorization, for example `Klu(n=5, factor_nnz=12, n_blocks=2, dtype='float64')`. It
    // needs the shared borrow like any other read.
    return read<KluObject>(self, [](ModuleState&, const auto& p) {
        const std::string text =
            fmt::format("Klu(n={}, factor_nnz={}, n_blocks={}, dtype='{}')", p.solver.factors().n(),
                        p.solver.factors().factor_nnz(), p.solver.factors().n_blocks(), dtype(p));
        return py_str(text);
    });
}

// Methods -------------------------------------------------------------------------------------

// The numeric-only refactorization: the object taken exclusively, the replay's workers woken,
// the new values taken straight over the kept matrix's values (`take_values`), then the replay of the recorded
// pivot order with the GIL released. Up to the copy nothing of the object changes; after a
// failed replay the kept matrix holds the new values and the factor refuses to solve until a
// refactorization succeeds.
PyObject* refactor(PyObject* self, PyTypeObject* cls, PyObject* const* args, Py_ssize_t nargs,
                   PyObject* kwnames) noexcept {
    // The shared frame gets the raw call arguments and this callback, which holds only the KLU
    // part. `auto& pair` makes the body compile once for each of the four variants, and `T` is
    // recovered from the pair's type.
    return members::refactor<KluObject>(
        self, cls, args, nargs, kwnames,
        [](ModuleState& state, KluObject&, auto& pair, PyObject* data) {
            using T = pair_scalar<std::remove_cvref_t<decltype(pair)>>;
            auto& kept = pair.kept;
            // The kept matrix stays on this pattern throughout: `data` is compared with it and
            // supplies values only, which is why the recorded pivot order still applies.
            const sparse::ValidatedPattern& pattern = *kept.pattern;
            // The replay's workers are woken first, so that their wake-up overlaps the copy.
            const auto ahead = pair.solver.wake_for_refactor();
            // This must run before the GIL is released, since `data` is a Python object. The span
            // writes into `kept.values` in place, with no second value array, so once the copy is
            // done the previous values are gone and a failed replay cannot bring them back.
            members::take_values(state, data, pattern.n(), pattern.col_ptr(), pattern.row_idx(),
                                 std::span<T>(kept.values));
            // The description is a callable, so its text is not formatted here on the ordinary
            // path. It captures by reference and must not outlive this call.
            const auto what = [&] {
                return matrix_work("KLU refactorization", kept.n(), kept.nnz(), numpy_dtype<T>());
            };
            // The kept matrix is on the factored pattern itself: the core only checks the value
            // count against it.
            auto done = allocating(
                what, [&] { return without_gil([&] { return pair.solver.refactor(kept); }); });
            // The core reports failure as a value, carried out of the region without the GIL. The
            // Python exception is raised only here, where the GIL is held again.
            if (!done) raise_core(done.error());
        });
}

// Type ----------------------------------------------------------------------------------------

constexpr char klu_doc[] =
    "A KLU-path factor (block triangular form plus a per-block Gilbert-Peierls LU)\n"
    "for circuit-shaped matrices, made by ``tovek.klu`` or ``KluSymbolic.factor``.\n\n"
    "Supports the numeric-only :meth:`refactor` and :meth:`solve_transpose`, and\n"
    "exposes the factors ``L``, ``U``, ``F`` and the permutations ``perm_r``, ``perm_c``.";

// The first line up to `--` and the blank line is CPython's text signature: it is split off into
// `__text_signature__` for `inspect.signature` and must keep this exact form and the method's
// name.
constexpr char diagnostics_doc[] =
    "diagnostics($self)\n--\n\n"
    "The factorization report as a dict: ``stages`` (name, wall_ms, flops, bytes per\n"
    "phase), ``decisions`` (ordering, scaling, method, supernode counts), ``numeric``\n"
    "(perturbed pivots, 2x2 pivots, inertia), ``solves`` (accumulated solve calls,\n"
    "right-hand sides, wall time, refinement steps), ``warnings`` (settings ignored on\n"
    "this path, weak pivots of the last refactorization), the throughput ``rates``\n"
    "(``analyze_mdof_s``, ``factor_mdof_s``, ``factor_gflops``, ``factor_mnnz_s``,\n"
    "``total_mdof_s``, ``solve_mdof_s``), the a-priori ``estimate`` and a one-line\n"
    "``summary``.";

constexpr char refactor_doc[] =
    "refactor($self, data)\n--\n\n"
    "Numeric-only refactorization with new values on the same pattern: the recorded\n"
    "pivot order is replayed on them, with no symbolic work and no pivot search.\n\n"
    "``data`` is the matrix itself (a SciPy sparse matrix with the factored pattern)\n"
    "or its CSC value array in the stored order, of exactly the factor's dtype.\n"
    "Raises ValueError for a differing pattern or value count and RuntimeError for a\n"
    "numerically singular matrix or a NaN or infinite value anywhere in it (\"numerically\n"
    "singular at column ...\", the lowest such column); after such a failure the factor\n"
    "refuses to solve until a refactorization succeeds. A replayed pivot that the\n"
    "factorization would have rejected (below ``pivot_threshold`` times its column)\n"
    "keeps the replay and warns, in the log and in ``diagnostics()['warnings']``,\n"
    "naming the column.";

// CPython reads rows until the null name, so new methods go above the last row. `cocg` and `cocr`
// share one template and differ only in its bool argument; swapping the two would compile and run
// the wrong method.
PyMethodDef klu_methods[] = {
    method_row("diagnostics", members::diagnostics<KluObject>, diagnostics_doc),
    method_row("solve", members::solve<KluObject>, solve_doc),
    method_row("solve_transpose", members::solve_transpose<KluObject>, solve_transpose_doc),
    method_row("solve_many", members::solve_many<KluObject>, solve_many_doc),
    method_row("refactor", refactor, refactor_doc),
    method_row("gmres", members::gmres<KluObject>, krylov::gmres_doc),
    method_row("gmres_block", members::gmres_block<KluObject>, krylov::gmres_block_doc),
    method_row("cocg", members::short_recurrence<KluObject, false>, krylov::cocg_doc),
    method_row("cocr", members::short_recurrence<KluObject, true>, krylov::cocr_doc),
    method_row("recycle", members::recycle<KluObject>, krylov::recycle_doc),
    {nullptr, nullptr, 0, nullptr},
};

constexpr char l_doc[] =
    "The unit lower factor as a ``scipy.sparse.csc_matrix`` (ones on the diagonal).\n\n"
    "With R = diag(row_scale): (R A)[perm_r][:, perm_c] = L U + F, where L and U are\n"
    "block diagonal over ``block_ptr`` and F holds the entries above the blocks.";

// The null setters make each property read-only, so assigning to one raises AttributeError. The
// final null in a row is the closure, which arrives as the unnamed `void*` of the getters.
PyGetSetDef klu_getset[] = {
    {"n", members::get_n<KluObject>, nullptr, "The matrix dimension.", nullptr},
    {"factor_nnz", get_factor_nnz, nullptr, "Stored factor entries (the fill).", nullptr},
    {"n_perturbed", get_n_perturbed, nullptr,
     "Statically perturbed pivots (always 0 on the KLU path).", nullptr},
    {"heap_bytes", get_heap_bytes, nullptr,
     "Heap bytes held by the factor and by the kept copy of the matrix.", nullptr},
    {"dtype", members::get_dtype<KluObject>, nullptr, "NumPy dtype name of the factor.", nullptr},
    {"factor_dtype", members::get_factor_dtype<KluObject>, nullptr,
     "The dtype the factor is stored in (the same as ``dtype`` on the KLU path).", nullptr},
    {"n_blocks", get_n_blocks, nullptr, "Number of diagonal blocks of the block triangular form.",
     nullptr},
    {"L", get_l, nullptr, l_doc, nullptr},
    {"U", get_u, nullptr,
     "The upper factor as a ``scipy.sparse.csc_matrix``, pivots on the diagonal.", nullptr},
    {"F", get_f, nullptr, "The entries above the diagonal blocks as a ``scipy.sparse.csc_matrix``.",
     nullptr},
    {"perm_r", get_perm_r, nullptr,
     "Row ``k`` of the factored matrix is row ``perm_r[k]`` of A (int64).", nullptr},
    {"perm_c", get_perm_c, nullptr,
     "Column ``k`` of the factored matrix is column ``perm_c[k]`` of A (int64).", nullptr},
    {"block_ptr", get_block_ptr, nullptr,
     "Block ``b`` holds the rows and columns ``block_ptr[b]:block_ptr[b + 1]`` of the\n"
     "factored matrix (int64).",
     nullptr},
    {"row_scale", get_row_scale, nullptr,
     "Row ``i`` of A is multiplied by ``row_scale[i]`` before the factorization\n"
     "(float64; all ones without scaling).",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// `no_constructor` fills `tp_new`, so objects are made from C++ through `wrap_klu`. The zero slot
// ends the list.
PyType_Slot klu_slots[] = {
    {Py_tp_doc, const_cast<char*>(klu_doc)},
    {Py_tp_new, reinterpret_cast<void*>(&no_constructor)},
    {Py_tp_dealloc, reinterpret_cast<void*>(&members::dealloc<KluObject>)},
    {Py_tp_repr, reinterpret_cast<void*>(&klu_repr)},
    {Py_tp_methods, klu_methods},
    {Py_tp_getset, klu_getset},
    {0, nullptr},
};

// The size must be that of the same holder that `dealloc` destroys. There is no base type flag, so
// Python cannot subclass it, and no GC flag, so a new field holding Python objects that could form
// a cycle would need that flag and a traverse slot.
PyType_Spec klu_spec = {
    "tovek.Klu", sizeof(Holder<KluObject>), 0, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE,
    klu_slots,
};

}  // namespace

// `make_klu_type` must have run and its result been stored in `state.klu_type` before this. The
// value is moved because it owns the whole factor.
PyRef wrap_klu(const ModuleState& state, KluAny value) {
    return emplace<KluObject>(state.klu_type, std::move(value));
}

PyTypeObject* make_klu_type(PyObject* module) { return make_type(module, &klu_spec); }

}  // namespace tovek::py::factor
