// Panel arena: creation on recycled storage, the finishing of one panel (sort, 2x2 clear, drop,
// zero-row removal) and the packing into a panel factor. Moves go towards the front in place:
// packed offsets never exceed the arena's, so a move never overwrites a panel still to pack.

#include "numeric/supernodal/panel.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numeric>
#include <type_traits>

#include <sys/mman.h>

#include "dense/wide_vectors.hpp"
#include "parallel/parallel.hpp"
#include "parallel/touch.hpp"

namespace tovek::numeric::supernodal {

namespace {

// Magnitude in 64-bit floating point: |x|, or hypot of the parts for complex scalars.
template <Scalar T>
double magnitude(T x) {
    if constexpr (tovek::is_complex_v<T>)
        return std::hypot(static_cast<double>(x.real()), static_cast<double>(x.imag()));
    else return std::fabs(static_cast<double>(x));
}

// Exactly zero (+0 or -0; both parts for complex); NaN never is.
template <Scalar T>
bool is_zero(T x) {
    if constexpr (tovek::is_complex_v<T>) return x.real() == 0 && x.imag() == 0;
    else return x == 0;
}

/// Pieces of the parallel first touch and zeroing: 2 MiB, one huge page where the system
/// backs the buffer with them.
constexpr std::size_t touch_bytes = std::size_t{2} << 20;

/// Makes `v` hold n zeros (all bits zero) with a capacity of at least n, which it keeps.
///
/// The arena of a large factor is hundreds of megabytes. Zeroing it on one thread took a fifth
/// of the whole numeric factorization on seven workers (the first write of every page faults
/// into the kernel, which clears it), so the pages are first touched on the pool: a buffer that
/// must grow is replaced by a fresh one whose pages the pool touches (one byte a page, huge
/// pages asked for; the kernel clears each page at that write), and a buffer large enough keeps
/// its old values up to its old length, which the pool then clears. The vector's own value
/// initialisation zeroes the entries past its old length (all of a fresh buffer), once, on
/// memory that is already resident. A fresh buffer of less than two pieces would be touched by
/// one thread anyway: the value initialisation alone touches and zeroes it.
template <class X>
void zero_filled(Vec<X>& v, std::size_t n) {
    if (v.capacity() < n && n * sizeof(X) < 2 * touch_bytes) {
        v = Vec<X>();  // released first: old and new buffers never coexist
        v.resize(n);
        return;
    }
    if (v.capacity() < n) {
        v = Vec<X>();
        Vec<X> fresh;
        fresh.reserve(n);
        auto* bytes = reinterpret_cast<unsigned char*>(fresh.data());
        const std::size_t total = n * sizeof(X);
        if (total >= 2 * touch_bytes) {
            // The interior whole huge pages; advice only, so a refusal changes nothing.
            const auto lo = (reinterpret_cast<std::uintptr_t>(bytes) + touch_bytes - 1) /
                            touch_bytes * touch_bytes;
            const auto hi = (reinterpret_cast<std::uintptr_t>(bytes) + total) / touch_bytes *
                            touch_bytes;
            if (hi > lo) (void)::madvise(reinterpret_cast<void*>(lo), hi - lo, MADV_HUGEPAGE);
        }
        parallel::touch_pages(bytes, total);
        v = std::move(fresh);
    }
    const std::size_t kept = std::min(v.size(), n);
    v.resize(n);
    parallel::chunks_mut(std::span<X>(v.data(), kept), touch_bytes / sizeof(X),
                         [](std::size_t, std::span<X> chunk) {
                             std::memset(static_cast<void*>(chunk.data()), 0, chunk.size_bytes());
                         });
}

/// Rows of a block of `zeros_below` whose flags stay in registers and the first-level cache.
constexpr std::size_t flag_block_rows = 64;

/// The bits of a real T without its sign, and the count of exact zeros (+0 or −0) in x[0 ..
/// len − 1]: a real value is zero exactly when those bits are all zero (NaN never is), so the
/// count runs on integers, which the compiler packs into vector instructions (a subtraction
/// whose borrow marks a zero), where floating-point compares stay one value at a time.
template <Scalar T>
using SignlessBits = std::conditional_t<sizeof(T) == 8, std::uint64_t, std::uint32_t>;

template <Scalar T>
std::uint64_t zeros_in(const T* x, std::uint64_t len) {
    if constexpr (tovek::is_complex_v<T>) {
        std::uint64_t zeros = 0;
        for (std::uint64_t k = 0; k < len; ++k) zeros += is_zero(x[k]) ? 1 : 0;
        return zeros;
    } else {
        using Bits = SignlessBits<T>;
        constexpr unsigned top = 8 * sizeof(T) - 1;
        constexpr Bits magnitude_bits = static_cast<Bits>(~(Bits{1} << top));
        std::uint64_t zeros = 0;
        for (std::uint64_t k = 0; k < len; ++k) {
            Bits bits;
            std::memcpy(&bits, x + k, sizeof(T));
            zeros += static_cast<Bits>((bits & magnitude_bits) - 1) >> top;
        }
        return zeros;
    }
}

/// The exact zeros among the rows below of a panel (rows ncols .. ld − 1 of its ncols
/// columns), and keep[k] = 1 for each such row k that holds anything else in some column, 0
/// otherwise.
///
/// Real values are tested on their bits as in `zeros_in`, and a row's flag word gathers the
/// bits of its entries by OR; complex values take the plain loop.
template <Scalar T>
std::uint64_t zeros_below(const T* v, std::uint64_t ld, std::uint64_t ncols, std::uint64_t nb,
                          std::uint8_t* keep) {
    std::uint64_t zeros = 0;
    if constexpr (tovek::is_complex_v<T>) {
        std::fill(keep, keep + nb, std::uint8_t{0});
        for (std::uint64_t c = 0; c < ncols; ++c) {
            const T* below = v + c * ld + ncols;
            for (std::uint64_t k = 0; k < nb; ++k) {
                const bool zero = is_zero(below[k]);
                zeros += zero ? 1 : 0;
                keep[k] |= zero ? 0 : 1;
            }
        }
    } else {
        using Bits = SignlessBits<T>;
        static_assert(sizeof(Bits) == sizeof(T));
        constexpr unsigned top = 8 * sizeof(T) - 1;
        constexpr Bits magnitude_bits = static_cast<Bits>(~(Bits{1} << top));
        Bits held[flag_block_rows];
        for (std::uint64_t k0 = 0; k0 < nb; k0 += flag_block_rows) {
            const std::uint64_t len = std::min<std::uint64_t>(flag_block_rows, nb - k0);
            std::fill_n(held, len, Bits{0});
            for (std::uint64_t c = 0; c < ncols; ++c) {
                const T* below = v + c * ld + ncols + k0;
                Bits z = 0;
                for (std::uint64_t k = 0; k < len; ++k) {
                    Bits bits;
                    std::memcpy(&bits, below + k, sizeof(T));
                    const Bits m = bits & magnitude_bits;
                    z += static_cast<Bits>(m - 1) >> top;  // 1 exactly when m is 0
                    held[k] |= m;
                }
                zeros += z;
            }
            for (std::uint64_t k = 0; k < len; ++k) keep[k0 + k] = held[k] != 0 ? 1 : 0;
        }
    }
    return zeros;
}

/// Step 6 of `finish_slot`: the exact zeros strictly below the diagonal of a panel (its
/// diagonal block's lower part, then its rows below), with the rows below flagged as in
/// `zeros_below`.
template <Scalar T>
[[gnu::always_inline]] inline std::uint64_t panel_zeros_loop(const T* v, std::uint64_t ld,
                                                             std::uint64_t ncols,
                                                             std::uint64_t nb,
                                                             std::uint8_t* keep) {
    std::uint64_t zeros = 0;
    for (std::uint64_t c = 0; c + 1 < ncols; ++c)
        zeros += zeros_in(v + c * ld + c + 1, ncols - c - 1);
    return zeros + zeros_below(v, ld, ncols, nb, keep);
}

/// The same loops compiled for 256-bit vectors: a real panel's counts run on integers, so the
/// copy that runs changes no count and no flag.
template <Scalar T>
[[gnu::target("avx2"), gnu::flatten]] std::uint64_t panel_zeros_wide(const T* v,
                                                                     std::uint64_t ld,
                                                                     std::uint64_t ncols,
                                                                     std::uint64_t nb,
                                                                     std::uint8_t* keep) {
    return panel_zeros_loop(v, ld, ncols, nb, keep);
}

template <Scalar T>
std::uint64_t panel_zeros(const T* v, std::uint64_t ld, std::uint64_t ncols, std::uint64_t nb,
                          std::uint8_t* keep) {
    if constexpr (!tovek::is_complex_v<T>)
        if (dense::wide_vectors()) return panel_zeros_wide(v, ld, ncols, nb, keep);
    return panel_zeros_loop(v, ld, ncols, nb, keep);
}

}  // namespace

template <Scalar T>
PanelArena<T> PanelArena<T>::new_in(PanelStorage<T> storage,
                                    std::span<const std::pair<std::uint64_t, std::uint64_t>> sizes,
                                    bool keep_capacity) {
    PanelArena a;
    a.val_off_.reserve(sizes.size() + 1);
    a.row_off_.reserve(sizes.size() + 1);
    a.val_off_.push_back(0);
    a.row_off_.push_back(0);
    for (const auto& [nc, nb] : sizes) {
        a.val_off_.push_back(a.val_off_.back() + (nc + nb) * nc);
        a.row_off_.push_back(a.row_off_.back() + (nc > 0 ? nb : 0));
    }
    a.values_ = std::move(storage.values);
    zero_filled(a.values_, a.val_off_.back());
    a.rows_ = std::move(storage.rows);
    zero_filled(a.rows_, a.row_off_.back());
    a.values_base_ = a.values_.data();
    a.rows_base_ = a.rows_.data();
    a.scratch_ = std::make_unique<ScratchPool<PanelScratch<T>>>();
    a.keep_capacity_ = keep_capacity;
    return a;
}

template <Scalar T>
SlotCounts PanelArena<T>::finish_slot(std::size_t slot, std::uint64_t ncols,
                                      std::optional<std::span<const std::uint8_t>> two_by_two,
                                      std::optional<double> drop_tol) const {
    auto lent = scratch_->take();
    PanelScratch<T>& s = *lent;
    const std::uint64_t nb = row_off_[slot + 1] - row_off_[slot], ld = ncols + nb;
    TOVEK_CHECK(val_off_[slot + 1] - val_off_[slot] == ld * ncols,
                "a finished slot holds its whole panel");
    T* v = values_base_ + val_off_[slot];
    std::uint32_t* rows = rows_base_ + row_off_[slot];
    auto at = [&](std::uint64_t r, std::uint64_t c) -> T& { return v[c * ld + r]; };

    // 3. Sort the rows below (distinct, so any sort gives the same order); the diagonal block
    //    never moves.
    if (nb >= 2 && !std::is_sorted(rows, rows + nb, std::less_equal<>())) {
        s.order.resize(nb);
        std::iota(s.order.begin(), s.order.end(), 0u);
        std::sort(s.order.begin(), s.order.end(),
                  [&](std::uint32_t a, std::uint32_t b) { return rows[a] < rows[b]; });
        s.perm.resize(ld);
        std::iota(s.perm.begin(), s.perm.begin() + ncols, 0u);
        for (std::uint64_t k = 0; k < nb; ++k)
            s.perm[ncols + k] = static_cast<std::uint32_t>(ncols + s.order[k]);
        s.col_tmp.resize(ld);
        for (std::uint64_t c = 0; c < ncols; ++c) {
            std::copy(v + c * ld, v + (c + 1) * ld, s.col_tmp.begin());
            for (std::uint64_t k = 0; k < ld; ++k) at(k, c) = s.col_tmp[s.perm[k]];
        }
        s.row_tmp.resize(nb);
        for (std::uint64_t k = 0; k < nb; ++k) s.row_tmp[k] = rows[s.order[k]];
        std::copy(s.row_tmp.begin(), s.row_tmp.end(), rows);
    }

    // 4. 2x2 pivot blocks keep their off-diagonal entry in the pivot record, not the panel.
    if (two_by_two)
        for (std::uint64_t c = 0; c + 1 < ncols; ++c)
            if ((*two_by_two)[c] != 0) at(c + 1, c) = T{};

    // 5. Drop: t = drop_tol × (largest magnitude below the diagonal, NaN skipped); entries
    //    strictly below t become zero (a NaN on either side never compares less).
    if (drop_tol && ncols > 0)
        for (std::uint64_t c = 0; c < ncols; ++c) {
            double m = 0;
            for (std::uint64_t r = c + 1; r < ld; ++r) m = std::fmax(m, magnitude(at(r, c)));
            const double t = m * *drop_tol;
            for (std::uint64_t r = c + 1; r < ld; ++r)
                if (magnitude(at(r, c)) < t) at(r, c) = T{};
        }

    // 6. Zeros below the diagonal, and the rows below that hold anything else.
    s.keep_row.resize(nb);
    std::uint64_t zeros = panel_zeros(v, ld, ncols, nb, s.keep_row.data());
    std::uint64_t kept = 0;
    for (std::uint8_t f : s.keep_row) kept += f;

    // 7. Compact the kept rows towards the front, column by column.
    if (kept < nb) {
        const std::uint64_t ld2 = ncols + kept;
        for (std::uint64_t c = 0; c < ncols; ++c) {
            std::copy(v + c * ld, v + c * ld + ncols, v + c * ld2);  // dst <= src
            std::uint64_t o = c * ld2 + ncols;
            for (std::uint64_t k = 0; k < nb; ++k)
                if (s.keep_row[k]) v[o++] = v[c * ld + ncols + k];
        }
        std::uint64_t o = 0;
        for (std::uint64_t k = 0; k < nb; ++k)
            if (s.keep_row[k]) rows[o++] = rows[k];
        zeros -= ncols * (nb - kept);
        return {kept, ld2 * ncols, zeros};
    }
    return {kept, ld * ncols, zeros};
}

template <Scalar T>
std::pair<PanelFactor<T>, std::uint64_t> PanelArena<T>::finish(
    std::uint64_t n, std::span<const symbolic::supernode::Supernode> supernodes,
    std::span<SlotCounts> slots) && {
    PanelFactor<T> f;
    f.n = n;
    const std::size_t n_sn = supernodes.size();
    f.col_ptr.reserve(n_sn + 1);
    f.val_off.reserve(n_sn + 1);
    f.row_off.reserve(n_sn + 1);
    f.col_ptr.push_back(0);
    f.val_off.push_back(0);
    f.row_off.push_back(0);
    std::uint64_t o = 0, l = 0, total = 0;
    bool moved = false;
    for (std::size_t i = 0; i < n_sn; ++i) {
        const std::uint64_t nc = supernodes[i].ncols;
        if (nc == 0) continue;
        const SlotCounts sc = std::exchange(slots[i], SlotCounts{});
        if (val_off_[i] != o) {
            std::copy(values_.begin() + val_off_[i], values_.begin() + val_off_[i] + sc.stored_values,
                      values_.begin() + o);
            moved = true;
        }
        if (row_off_[i] != l)
            std::copy(rows_.begin() + row_off_[i], rows_.begin() + row_off_[i] + sc.kept_rows,
                      rows_.begin() + l);
        f.col_ptr.push_back(f.col_ptr.back() + static_cast<std::uint32_t>(nc));
        o += sc.stored_values;
        l += sc.kept_rows;
        f.val_off.push_back(o);
        f.row_off.push_back(l);
        total += sc.stored_zeros;
    }
    if (moved || o < values_.size()) {
        values_.resize(o);
        if (!keep_capacity_) values_.shrink_to_fit();
    }
    rows_.resize(l);
    if (!keep_capacity_) rows_.shrink_to_fit();
    f.values = std::move(values_);
    f.rows = std::move(rows_);
    return {std::move(f), total};
}

TOVEK_INSTANTIATE_SCALARS(struct PanelFactor)
TOVEK_INSTANTIATE_SCALARS(class PanelArena)

}  // namespace tovek::numeric::supernodal
