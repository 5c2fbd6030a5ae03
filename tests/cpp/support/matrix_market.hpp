#pragma once
// The one Matrix Market reader of the tests and benchmarks, for the real test matrices:
// coordinate files with 1-based indices, real, integer, pattern or complex values, general,
// symmetric, skew-symmetric or Hermitian storage (the mirrored triangle is filled in),
// duplicates summed. Square matrices only. A caller that wants values reads the matrix in a
// scalar of its choice; a caller that wants only the sparsity reads the pattern.

#include <algorithm>
#include <complex>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "scalar.hpp"
#include "sparse/csc.hpp"
#include "sparse/general.hpp"
#include "support/triplets.hpp"

namespace tovek::testing {

/// The folder of the real test matrices: $TOVEK_DATA when set, else the shared folder beside
/// the repository, else the workplace's shared folder; nothing when none exists (a test then
/// skips).
inline std::optional<std::filesystem::path> test_data_dir() {
    std::vector<std::filesystem::path> candidates;
    if (const char* env = std::getenv("TOVEK_DATA")) candidates.emplace_back(env);
    // This header lives in <repo>/tests/cpp/support/.
    candidates.push_back(std::filesystem::path(__FILE__).parent_path() / "../../../../shared/data");
    candidates.emplace_back("/work/shared/data");
    for (const auto& c : candidates) {
        std::error_code ec;
        if (std::filesystem::is_directory(c, ec)) return c;
    }
    return std::nullopt;
}

/// The real (unsymmetric and symmetric) matrices of the shared collection.
inline constexpr const char* shared_real_matrices[] = {
    "rajat11.mtx",  "qh882.mtx", "bp_200.mtx",   "nnc666.mtx",   "fs_183_1.mtx", "e05r0200.mtx",
    "e05r0000.mtx", "cage8.mtx", "fidapex6.mtx", "sherman5.mtx", "494_bus.mtx",  "bcsstm10.mtx",
};

/// Reads a square coordinate Matrix Market file into compressed columns of scalar T (complex
/// files need a complex T; real ones become complex with zero imaginary parts). Rows ascend in
/// every column; stored zeros are kept. Nothing when the file is missing, not square or of
/// another kind.
template <Scalar T>
std::optional<sparse::GeneralCsc<T>> read_matrix_market(
    const std::filesystem::path& path) {
    std::ifstream in(path);
    if (!in) return std::nullopt;
    std::string line;
    if (!std::getline(in, line)) return std::nullopt;
    std::istringstream head(line);
    std::string banner, object, format, field, symmetry;
    head >> banner >> object >> format >> field >> symmetry;
    for (auto* s : {&object, &format, &field, &symmetry})
        std::transform(s->begin(), s->end(), s->begin(), ::tolower);
    if (banner != "%%MatrixMarket" || object != "matrix" || format != "coordinate")
        return std::nullopt;
    const bool complex_file = field == "complex";
    if (complex_file && !tovek::is_complex_v<T>) return std::nullopt;
    while (std::getline(in, line) && (line.empty() || line[0] == '%')) {
    }
    std::size_t rows = 0, cols = 0, entries = 0;
    std::istringstream size_line(line);
    if (!(size_line >> rows >> cols >> entries) || rows != cols) return std::nullopt;

    std::vector<Triplet<T>> t;
    t.reserve(symmetry == "general" ? entries : 2 * entries);
    for (std::size_t e = 0; e < entries; ++e) {
        std::size_t i = 0, j = 0;
        double re = 1.0, im = 0.0;
        if (!(in >> i >> j)) return std::nullopt;
        if (field != "pattern" && !(in >> re)) return std::nullopt;
        if (complex_file && !(in >> im)) return std::nullopt;
        if (i == 0 || j == 0 || i > rows || j > cols) return std::nullopt;
        T v;
        if constexpr (tovek::is_complex_v<T>)
            v = T(real_t<T>(re), real_t<T>(im));
        else
            v = static_cast<T>(re);
        t.push_back({i - 1, j - 1, v});
        if (i != j && symmetry != "general") {
            T m = v;
            if (symmetry == "skew-symmetric") m = tovek::neg(v);
            if constexpr (tovek::is_complex_v<T>)
                if (symmetry == "hermitian") m = T(v.real(), -v.imag());
            t.push_back({j - 1, i - 1, m});
        }
    }
    return compress_triplets(rows, std::move(t));
}

/// Reads only the sparsity of a square coordinate Matrix Market file of any field: every
/// stored position (both triangles of a symmetric file, stored zeros included) once, rows
/// ascending in every column. Nothing when the file is missing, not square or malformed.
inline std::optional<sparse::CscPattern> read_matrix_market_pattern(
    const std::filesystem::path& path) {
    // Every field, complex ones included, reads into a complex scalar; the values are dropped.
    auto a = read_matrix_market<std::complex<double>>(path);
    if (!a) return std::nullopt;
    sparse::CscPattern p;
    p.col_ptr = std::move(a->col_ptr);
    p.row_idx = std::move(a->row_idx);
    p.n = a->n;
    return p;
}

}  // namespace tovek::testing
