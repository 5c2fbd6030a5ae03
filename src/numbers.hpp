#pragma once
// Shortest round-trip text of reals, and the strict parsers of the calibration file.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tovek {

/// Shortest decimal that reads back to the same value, never with an exponent:
/// 1.0 → "1", 0.1 → "0.1", 1e-20 → "0.00000000000000000001", 1e20 → "100000000000000000000",
/// -0.0 → "-0", NaN → "NaN", ±∞ → "inf" / "-inf". The float overload uses float's shortest digits.
std::string plain(double v);
std::string plain(float v);

/// Shortest round-trip text with at least one fraction digit, switching to exponent form outside
/// [1e-4, 1e16) (zero excepted): 2.0 → "2.0", 1e-7 → "1e-7", 1.5e16 → "1.5e16", NaN → "NaN".
std::string debug(double v);
std::string debug(float v);

/// Parses a real in decimal syntax: optional sign, digits with an optional fraction and an
/// optional exponent, or inf / infinity / nan in any case. No surrounding blanks. Values beyond
/// the range round to ±∞ or 0 as decimal rounding gives.
std::optional<double> parse_real(std::string_view text);

/// Parses an optional '+' followed by decimal digits that fit in 64 bits.
std::optional<std::uint64_t> parse_u64(std::string_view text);

}  // namespace tovek
