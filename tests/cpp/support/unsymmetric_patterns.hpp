#pragma once
// Small square unsymmetric patterns for the matching and block triangular form tests: random
// ones with ascending rows per column, and a reference maximum matching to check against.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace tovek::testing {

/// A square pattern in compressed columns with ascending rows in every column.
struct Pattern {
    std::size_t n = 0;
    std::vector<std::size_t> col_ptr{0};
    std::vector<std::size_t> row_idx;

    std::size_t nnz() const { return row_idx.size(); }

    /// Builds the pattern from a per-column list of rows (sorted and deduplicated here).
    static Pattern from_columns(std::vector<std::vector<std::size_t>> cols) {
        Pattern p;
        p.n = cols.size();
        for (auto& c : cols) {
            std::sort(c.begin(), c.end());
            c.erase(std::unique(c.begin(), c.end()), c.end());
            p.row_idx.insert(p.row_idx.end(), c.begin(), c.end());
            p.col_ptr.push_back(p.row_idx.size());
        }
        return p;
    }

    bool has(std::size_t row, std::size_t col) const {
        return std::binary_search(row_idx.begin() + col_ptr[col],
                                  row_idx.begin() + col_ptr[col + 1], row);
    }
};

/// A random pattern: each entry present with probability `density`; the diagonal present with
/// probability `diag`; with `hidden_permutation` a random permutation's entries are added so the
/// pattern has a complete transversal.
inline Pattern random_pattern(std::size_t n, double density, double diag, bool hidden_permutation,
                              std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    std::vector<std::vector<std::size_t>> cols(n);
    for (std::size_t j = 0; j < n; ++j)
        for (std::size_t i = 0; i < n; ++i)
            if (u(rng) < (i == j ? diag : density)) cols[j].push_back(i);
    if (hidden_permutation) {
        std::vector<std::size_t> perm(n);
        for (std::size_t k = 0; k < n; ++k) perm[k] = k;
        std::shuffle(perm.begin(), perm.end(), rng);
        for (std::size_t j = 0; j < n; ++j) cols[j].push_back(perm[j]);
    }
    return Pattern::from_columns(std::move(cols));
}

/// The size of a maximum matching by simple augmenting paths (reference for small n).
inline std::size_t maximum_matching_size(const Pattern& p) {
    std::vector<std::size_t> col_of_row(p.n, SIZE_MAX);
    std::size_t matched = 0;
    std::vector<std::size_t> seen(p.n, SIZE_MAX);
    std::function<bool(std::size_t, std::size_t)> try_col = [&](std::size_t j, std::size_t stamp) {
        for (std::size_t k = p.col_ptr[j]; k < p.col_ptr[j + 1]; ++k) {
            const std::size_t i = p.row_idx[k];
            if (seen[i] == stamp) continue;
            seen[i] = stamp;
            if (col_of_row[i] == SIZE_MAX || try_col(col_of_row[i], stamp)) {
                col_of_row[i] = j;
                return true;
            }
        }
        return false;
    };
    for (std::size_t j = 0; j < p.n; ++j)
        if (try_col(j, j)) ++matched;
    return matched;
}

/// A square real matrix read from a Matrix Market file, in compressed columns with ascending
/// rows (stored zeros kept; a symmetric file is expanded to both triangles).
struct RealMatrix {
    Pattern pattern;
    std::vector<double> values;
};

/// The folder of the shared test matrices: `shared/data` beside the repository, else the
/// workplace copy; nothing when neither exists.
inline std::optional<std::filesystem::path> shared_data_dir() {
    const std::filesystem::path here = std::filesystem::path(__FILE__).parent_path();
    for (const auto& dir :
         {here / "../../../../shared/data", std::filesystem::path("/work/shared/data")})
        if (std::filesystem::is_directory(dir)) return dir;
    return std::nullopt;
}

/// Reads a real coordinate Matrix Market file; nothing when it is missing, not square, complex
/// or malformed.
inline std::optional<RealMatrix> read_real_matrix(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::string line;
    if (!in || !std::getline(in, line)) return std::nullopt;
    if (line.find("coordinate") == std::string::npos || line.find("real") == std::string::npos)
        return std::nullopt;
    const bool symmetric = line.find("symmetric") != std::string::npos;
    do {
        if (!std::getline(in, line)) return std::nullopt;
    } while (!line.empty() && line[0] == '%');
    std::istringstream size_line(line);
    std::size_t rows = 0, cols = 0, entries = 0;
    if (!(size_line >> rows >> cols >> entries) || rows != cols) return std::nullopt;
    std::vector<std::vector<std::pair<std::size_t, double>>> by_col(cols);
    for (std::size_t k = 0; k < entries && std::getline(in, line); ++k) {
        std::istringstream entry(line);
        std::size_t r = 0, c = 0;
        double v = 0;
        if (!(entry >> r >> c >> v) || r == 0 || c == 0 || r > rows || c > cols)
            return std::nullopt;
        by_col[c - 1].emplace_back(r - 1, v);
        if (symmetric && r != c) by_col[r - 1].emplace_back(c - 1, v);
    }
    RealMatrix m;
    m.pattern.n = cols;
    for (auto& c : by_col) {
        std::sort(c.begin(), c.end());
        for (std::size_t k = 0; k < c.size(); ++k) {
            if (k > 0 && c[k].first == c[k - 1].first) {
                m.values.back() += c[k].second;
                continue;
            }
            m.pattern.row_idx.push_back(c[k].first);
            m.values.push_back(c[k].second);
        }
        m.pattern.col_ptr.push_back(m.pattern.row_idx.size());
    }
    return m;
}

/// The unsymmetric and symmetric real matrices of the shared collection.
inline constexpr const char* shared_real_matrices[] = {
    "rajat11.mtx",  "qh882.mtx", "bp_200.mtx",   "nnc666.mtx",   "fs_183_1.mtx", "e05r0200.mtx",
    "e05r0000.mtx", "cage8.mtx", "fidapex6.mtx", "sherman5.mtx", "494_bus.mtx",  "bcsstm10.mtx",
};

}  // namespace tovek::testing
