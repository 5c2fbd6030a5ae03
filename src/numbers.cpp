/*
 * Turns floating-point values into decimal text and back, and parses unsigned 64-bit integers.
 * Both printed forms deal with NaN, infinities and zero first, then split the shortest scientific
 * text into sign, digits and exponent and lay these out anew. The parsers take the whole text or
 * return nothing, so surrounding white space is refused. Calls share only one C locale object,
 * created on first need.
 */
#include "numbers.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <locale.h>
#include <system_error>

namespace tovek {
namespace {

// Shortest round-trip digits d0 d1 ... and the decimal exponent e of d0.d1d2... × 10^e.
struct Digits {
    bool negative;
    std::string digits;
    int exponent;
};

// The value must be finite: the scan relies on the 'e' that scientific format then writes. For
// -1.5e-07 the result is negative, digits "15", exponent -7.
template <class F>
Digits shortest_digits(F v) {
    char buf[64];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    (void)ec;  // 64 bytes always hold a shortest scientific float
    std::string_view s(buf, static_cast<std::size_t>(end - buf));
    Digits d{false, {}, 0};
    std::size_t i = 0;
    if (s[i] == '-') {
        d.negative = true;
        ++i;
    }
    for (; i < s.size() && s[i] != 'e'; ++i)
        if (s[i] != '.') d.digits.push_back(s[i]);
    ++i;  // skip 'e'
    int sign = 1;
    if (s[i] == '-' || s[i] == '+') {
        sign = s[i] == '-' ? -1 : 1;
        ++i;
    }
    int e = 0;
    for (; i < s.size(); ++i) e = e * 10 + (s[i] - '0');
    d.exponent = sign * e;
    return d;
}

// Writes the digits without an exponent, padding with zeros on whichever side the point falls
// outside them. Digits "15" give "0.0015" for exponent -3 (point -2), "1.5" for 0 and "1500" for
// 3.
std::string positional(const Digits& d) {
    std::string out = d.negative ? "-" : "";
    const int len = static_cast<int>(d.digits.size());
    const int point = d.exponent + 1;  // digits before the decimal point
    if (point <= 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-point), '0');
        out += d.digits;
    } else if (point >= len) {
        out += d.digits;
        out.append(static_cast<std::size_t>(point - len), '0');
    } else {
        out.append(d.digits, 0, static_cast<std::size_t>(point));
        out += '.';
        out.append(d.digits, static_cast<std::size_t>(point));
    }
    return out;
}

// Never uses an exponent, so 1e20 prints as 1 and twenty zeros, and whole numbers get no point.
template <class F>
std::string plain_impl(F v) {
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
    if (v == 0) return std::signbit(v) ? "-0" : "0";
    return positional(shortest_digits(v));
}

template <class F>
std::string debug_impl(F v) {
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
    if (v == 0) return std::signbit(v) ? "-0.0" : "0.0";
    const F a = std::fabs(v);
    const Digits d = shortest_digits(v);
    // Inside this range the text is positional and always shows a point, so 1 gives "1.0"; outside
    // it an exponent is used, so 1e16 gives "1e16" and 0.000015 gives "1.5e-5".
    if (a >= F(1e-4) && a < F(1e16)) {
        std::string out = positional(d);
        if (out.find('.') == std::string::npos) out += ".0";
        return out;
    }
    std::string out = d.negative ? "-" : "";
    out += d.digits[0];
    if (d.digits.size() > 1) {
        out += '.';
        out.append(d.digits, 1);
    }
    out += 'e';
    out += std::to_string(d.exponent);
    return out;
}

// Folds only `a`, so `b` must already be lower case.
bool equals_ignoring_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char c = a[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != b[i]) return false;
    }
    return true;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::string plain(double v) { return plain_impl(v); }
std::string plain(float v) { return plain_impl(v); }
std::string debug(double v) { return debug_impl(v); }
std::string debug(float v) { return debug_impl(v); }

std::optional<double> parse_real(std::string_view text) {
    std::string_view body = text;
    bool negative = false;
    if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
        negative = body[0] == '-';
        body.remove_prefix(1);
    }
    // The sign is already cut off, so "-inf" matches here too; for "nan" the sign is dropped.
    if (equals_ignoring_case(body, "inf") || equals_ignoring_case(body, "infinity"))
        return negative ? -HUGE_VAL : HUGE_VAL;
    if (equals_ignoring_case(body, "nan")) return std::nan("");

    // digits [ '.' digits ] [ (e|E) [sign] digits ], at least one mantissa digit.
    std::size_t i = 0;
    std::size_t mantissa_digits = 0;
    while (i < body.size() && is_digit(body[i])) ++i, ++mantissa_digits;
    if (i < body.size() && body[i] == '.') {
        ++i;
        while (i < body.size() && is_digit(body[i])) ++i, ++mantissa_digits;
    }
    // Digits on either side of the point suffice: "5." and ".5" pass, while "." and "e5" fail.
    if (mantissa_digits == 0) return std::nullopt;
    if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
        ++i;
        if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
        std::size_t exp_digits = 0;
        while (i < body.size() && is_digit(body[i])) ++i, ++exp_digits;
        if (exp_digits == 0) return std::nullopt;
    }
    if (i != body.size()) return std::nullopt;

    // The grammar is checked; strtod in the C locale rounds correctly and saturates to ±∞ / 0.
    static locale_t c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    // strtod_l needs a terminating null, which a string_view does not promise.
    std::string copy(body);
    double v = strtod_l(copy.c_str(), nullptr, c_locale);
    // Negating afterwards keeps the sign of zero: "-0" gives -0.0.
    return negative ? -v : v;
}

std::optional<std::uint64_t> parse_u64(std::string_view text) {
    // from_chars accepts no plus sign, so one is removed here; a minus stays and makes the parse
    // fail.
    if (!text.empty() && text[0] == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t v = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    // Rejects overflow, such as 18446744073709551616, and trailing text, such as "12a".
    if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return v;
}

}  // namespace tovek
