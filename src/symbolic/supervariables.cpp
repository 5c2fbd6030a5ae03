#include "symbolic/supervariables.hpp"

#include <algorithm>
#include <cstddef>
#include <limits>
#include <span>
#include <utility>
#include <vector>

#include "parallel/frame.hpp"
#include "parallel/loops.hpp"
#include "parallel/maps.hpp"
#include "parallel/touch.hpp"
#include "symbolic/supervariables_detail.hpp"

namespace tovek::symbolic {
namespace {

using sparse::CscPattern;

constexpr std::uint64_t kFnvOffset = 14695981039346656037ull;  // 0xcbf29ce484222325
constexpr std::uint64_t kFnvPrime = 1099511628211ull;          // 0x100000001b3
constexpr std::uint64_t kMaxI32 = 2147483647;
// Resolved buckets per task, and ids sorted by insertion up to this count.
constexpr std::size_t kBucketsPerTask = 64;
constexpr std::size_t kInsertionSortMax = 20;
// Parts of the counting sort of the keys: 2^10 parts by the top bits of the hash.
constexpr unsigned kPartBits = 10;

// The closed-neighbourhood sequence of vertex v: the rows of column v below v, then v, then
// the rows after the place v would stand, a stored diagonal entry skipped once.
class Neighbourhood {
public:
    Neighbourhood(const CscPattern& pattern, std::uint64_t v) : v_(v) {
        const auto* begin = pattern.row_idx.data() + pattern.col_ptr[v];
        const auto* end = pattern.row_idx.data() + pattern.col_ptr[v + 1];
        rows_ = std::span<const std::uint64_t>(begin, end);
        const auto* split = std::lower_bound(begin, end, v);
        split_ = static_cast<std::size_t>(split - begin);
        diagonal_ = split != end && *split == v;
    }

    std::size_t size() const noexcept { return rows_.size() + (diagonal_ ? 0 : 1); }

    std::uint64_t operator[](std::size_t t) const noexcept {
        if (t < split_) return rows_[t];
        if (t == split_) return v_;
        return rows_[t - 1 + (diagonal_ ? 1 : 0)];
    }

private:
    std::span<const std::uint64_t> rows_;
    std::uint64_t v_;
    std::size_t split_ = 0;
    bool diagonal_ = false;
};

struct Key {
    std::uint64_t size;
    std::uint64_t hash;
};

// A vertex with its key, the unit of the sort.
struct Keyed {
    std::uint64_t size;
    std::uint64_t hash;
    std::uint64_t vertex;
};

// FNV-1a over whole 64-bit words: h = (h xor x) · prime mod 2^64 for each element in order.
Key key_of(const CscPattern& pattern, std::uint64_t v) {
    const Neighbourhood nb(pattern, v);
    std::uint64_t h = kFnvOffset;
    for (std::size_t t = 0; t < nb.size(); ++t) {
        h ^= nb[t];
        h *= kFnvPrime;
    }
    return {nb.size(), h};
}

bool same_neighbourhood(const CscPattern& pattern, std::uint64_t a, std::uint64_t b) {
    const Neighbourhood na(pattern, a);
    const Neighbourhood nb(pattern, b);
    if (na.size() != nb.size()) return false;
    for (std::size_t t = 0; t < na.size(); ++t)
        if (na[t] != nb[t]) return false;
    return true;
}

// The vertices with their keys, runs of equal (size, hash) contiguous and ascending by vertex
// within each run: parts by the top `kPartBits` bits of the hash, each sorted by (size, hash,
// vertex). The parts are filled by a counting sort over ranges of vertices: range r writes its
// vertices of part q, in vertex order, after those of the earlier ranges, so the layout does
// not depend on the schedule.
Vec<Keyed> by_key(std::span<const Key> keys) {
    const std::size_t n = keys.size();
    constexpr std::size_t parts = std::size_t{1} << kPartBits;
    const auto part_of = [](const Key& k) {
        return static_cast<std::size_t>(k.hash >> (64 - kPartBits));
    };
    const std::size_t ranges = std::max<std::size_t>(1, std::min<std::size_t>(64, n / 16384));
    const auto range_begin = [&](std::size_t r) { return r * n / ranges; };
    // count[r * parts + q]: the vertices of range r in part q; then, by a running sum in part
    // order and range order within it, where range r writes them.
    Vec<std::uint64_t> count(ranges * parts, 0);
    parallel::for_each(ranges, 1, [&](std::size_t r) {
        for (std::size_t v = range_begin(r); v < range_begin(r + 1); ++v)
            ++count[r * parts + part_of(keys[v])];
    });
    Vec<std::uint64_t> part_start(parts + 1, 0);
    std::uint64_t at = 0;
    for (std::size_t q = 0; q < parts; ++q) {
        part_start[q] = at;
        for (std::size_t r = 0; r < ranges; ++r) {
            const std::uint64_t c = count[r * parts + q];
            count[r * parts + q] = at;
            at += c;
        }
    }
    part_start[parts] = at;
    Vec<Keyed> out = parallel::zeroed<Keyed>(n);
    parallel::for_each(ranges, 1, [&](std::size_t r) {
        for (std::size_t v = range_begin(r); v < range_begin(r + 1); ++v) {
            const Key& k = keys[v];
            out[count[r * parts + part_of(k)]++] = Keyed{k.size, k.hash, v};
        }
    });
    parallel::for_each(parts, 16, [&](std::size_t q) {
        std::sort(out.begin() + static_cast<std::ptrdiff_t>(part_start[q]),
                  out.begin() + static_cast<std::ptrdiff_t>(part_start[q + 1]),
                  [](const Keyed& a, const Keyed& b) {
                      if (a.size != b.size) return a.size < b.size;
                      if (a.hash != b.hash) return a.hash < b.hash;
                      return a.vertex < b.vertex;
                  });
    });
    return out;
}

// One run of equal keys: its vertices in ascending order and its slice of the assignments.
struct Bucket {
    std::span<const std::uint64_t> vertices;
    std::span<std::uint64_t> representative;
};

void sort_ids(std::span<std::int32_t> ids) {
    if (ids.size() <= kInsertionSortMax) {
        for (std::size_t i = 1; i < ids.size(); ++i) {
            const std::int32_t x = ids[i];
            std::size_t k = i;
            for (; k > 0 && ids[k - 1] > x; --k) ids[k] = ids[k - 1];
            ids[k] = x;
        }
    } else {
        std::sort(ids.begin(), ids.end());
    }
}

// The quotient columns of classes [first, last): counts and ids of each class in order.
struct QuotientChunk {
    Vec<std::int32_t> counts;
    Vec<std::int32_t> ids;
};

// n classes of one vertex each: class v is vertex v. Written on the pool.
Supervariables identity(std::uint64_t n) {
    Supervariables sv;
    sv.sv_of = parallel::zeroed<std::uint64_t>(n);
    sv.ptr = parallel::zeroed<std::uint64_t>(n + 1);
    sv.members = parallel::zeroed<std::uint64_t>(n);
    parallel::for_each(n, 4096, [&](std::size_t v) {
        sv.sv_of[v] = v;
        sv.ptr[v + 1] = v + 1;
        sv.members[v] = v;
    });
    return sv;
}

}  // namespace

Supervariables Supervariables::of(const CscPattern& pattern) {
    const std::uint64_t n = pattern.n;

    // 1. Keys in vertex order.
    const Vec<Key> keys = parallel::map(n, 1024, [&](std::size_t v) { return key_of(pattern, v); });

    // 2. Runs of equal (size, hash), each run's vertices ascending (`by_key`): the runs a sort
    // by (size, hash, index) gives, and only the runs are read afterwards.
    const Vec<Keyed> keyed = by_key(keys);

    // 3. Buckets: maximal runs of equal (size, hash) of two or more vertices, each with its
    // slice of the assignments. Without any, every vertex is its own class, and class ids are
    // the vertices. A vertex alone in its run is its own representative.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> runs;
    for (std::uint64_t lo = 0; lo < n;) {
        std::uint64_t hi = lo + 1;
        while (hi < n && keyed[hi].size == keyed[lo].size && keyed[hi].hash == keyed[lo].hash)
            ++hi;
        if (hi - lo > 1) runs.emplace_back(lo, hi);
        lo = hi;
    }
    if (runs.empty()) return identity(n);
    Vec<std::uint64_t> sorted = parallel::zeroed<std::uint64_t>(n);
    Vec<std::uint64_t> assigned = parallel::zeroed<std::uint64_t>(n);
    parallel::for_each(n, 4096, [&](std::size_t k) {
        sorted[k] = keyed[k].vertex;
        assigned[k] = keyed[k].vertex;
    });
    std::vector<Bucket> buckets;
    buckets.reserve(runs.size());
    for (const auto& [lo, hi] : runs) {
        std::fill(assigned.begin() + static_cast<std::ptrdiff_t>(lo),
                  assigned.begin() + static_cast<std::ptrdiff_t>(hi), detail::unassigned);
        buckets.push_back({std::span<const std::uint64_t>(sorted).subspan(lo, hi - lo),
                           std::span<std::uint64_t>(assigned).subspan(lo, hi - lo)});
    }

    // 4. Exact comparisons within each bucket.
    // Each task writes only the assignment slices of its own buckets.
    (void)parallel::map_owned(std::move(buckets), kBucketsPerTask, [&](Bucket b) {
        detail::resolve_run(b.vertices, b.representative, [&](std::uint64_t x, std::uint64_t y) {
            return same_neighbourhood(pattern, x, y);
        });
        return true;
    });  // the result is the filled assignments, not the per-bucket flags

    // 5. Representatives in vertex order.
    Vec<std::uint64_t> rep(n);
    parallel::for_each(n, 4096, [&](std::size_t k) { rep[sorted[k]] = assigned[k]; });

    // 6. Class ids in ascending order of each class's smallest vertex, its representative.
    Supervariables sv;
    sv.sv_of.assign(n, 0);
    Vec<std::uint64_t> sizes;
    for (std::uint64_t v = 0; v < n; ++v) {
        if (rep[v] == v) {
            sv.sv_of[v] = sizes.size();
            sizes.push_back(0);
        } else {
            sv.sv_of[v] = sv.sv_of[rep[v]];
        }
        ++sizes[sv.sv_of[v]];
    }

    // 7-8. Offsets, then the members in ascending order within each class.
    sv.ptr.assign(sizes.size() + 1, 0);
    for (std::size_t c = 0; c < sizes.size(); ++c) sv.ptr[c + 1] = sv.ptr[c] + sizes[c];
    sv.members.assign(n, 0);
    Vec<std::uint64_t> next(sv.ptr.begin(), sv.ptr.end() - 1);
    for (std::uint64_t v = 0; v < n; ++v) sv.members[next[sv.sv_of[v]]++] = v;
    return sv;
}

std::optional<QuotientPattern> Supervariables::compress(const CscPattern& pattern) const {
    if (pattern.nnz() > kMaxI32) return std::nullopt;
    const std::uint64_t n_classes = n_sv();
    const std::uint64_t chunks = std::max<std::uint64_t>(
        1, std::min<std::uint64_t>(8 * parallel::threads(), n_classes));

    // Each class's column from its smallest vertex: rows renamed to class ids, its own id
    // dropped, sorted, repeats removed.
    const auto build = [&](std::uint64_t a) {
        QuotientChunk out;
        const std::uint64_t first = a * n_classes / chunks;
        const std::uint64_t last = (a + 1) * n_classes / chunks;
        for (std::uint64_t w = first; w < last; ++w) {
            const std::uint64_t v = members[ptr[w]];
            const std::size_t start = out.ids.size();
            for (std::uint64_t p = pattern.col_ptr[v]; p < pattern.col_ptr[v + 1]; ++p) {
                const std::uint64_t id = sv_of[pattern.row_idx[p]];
                if (id != w) out.ids.push_back(static_cast<std::int32_t>(id));
            }
            const auto column = std::span<std::int32_t>(out.ids).subspan(start);
            sort_ids(column);
            const auto kept = std::unique(column.begin(), column.end()) - column.begin();
            out.ids.resize(start + static_cast<std::size_t>(kept));
            out.counts.push_back(static_cast<std::int32_t>(kept));
        }
        return out;
    };
    const Vec<QuotientChunk> parts = parallel::map(chunks, 1, build);

    // Concatenated in chunk order; the entry count never exceeds the pattern's, so the
    // offsets fit in 32 bits.
    QuotientPattern q;
    q.col_ptr.reserve(n_classes + 1);
    q.col_ptr.push_back(0);
    for (const QuotientChunk& part : parts) {
        for (const std::int32_t c : part.counts) q.col_ptr.push_back(q.col_ptr.back() + c);
        q.row_idx.insert(q.row_idx.end(), part.ids.begin(), part.ids.end());
    }
    return q;
}

Vec<std::int32_t> Supervariables::weights() const {
    Vec<std::int32_t> w(n_sv());
    for (std::uint64_t c = 0; c < w.size(); ++c)
        w[c] = static_cast<std::int32_t>(std::min(ptr[c + 1] - ptr[c], kMaxI32));
    return w;
}

}  // namespace tovek::symbolic
