/*
 * Binds a call's arguments and converts them in a fixed order, so the earliest bad argument
 * decides the error raised.
 */
#include "symbolic/entry_frame.hpp"

namespace tovek::py::symbolic {

EntryArgs bind_entry(const Signature& sig, PyObject* const* args, Py_ssize_t nargs,
                     PyObject* kwnames) {
    Bound<5> bound = bind<5>(sig, args, nargs, kwnames);
    const std::uint64_t n = to_u64(bound[0], "n");
    BufferView indptr = index_array(bound[1], "indptr");
    BufferView indices = index_array(bound[2], "indices");
    // `bound` is moved only here, after the conversions above have read through it.
    return EntryArgs{std::move(bound), n, std::move(indptr), std::move(indices)};
}

}  // namespace tovek::py::symbolic
