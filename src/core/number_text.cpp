#include "core/number_text.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <locale.h>
#include <string_view>

namespace quintavo {
namespace {

// Shortest round-trip digits of |value| (finite) and the position of the
// decimal point: value = 0.<digits> * 10^point.
struct Decimal {
    char digits[24];
    int length = 0;
    int point = 0;
};

Decimal shortest(double magnitude) {
    char buf[40];
    const auto r = std::to_chars(buf, buf + sizeof buf, magnitude, std::chars_format::scientific);
    Decimal d;
    const char* p = buf;
    for (; p < r.ptr && *p != 'e'; ++p)
        if (*p != '.') d.digits[d.length++] = *p;
    int exponent = 0;
    const char* e = p + 1;
    if (e < r.ptr && *e == '+') ++e;  // from_chars takes "-" but not "+"
    std::from_chars(e, r.ptr, exponent);
    d.point = exponent + 1;
    return d;
}

// The plain and literal forms share these: "NaN", the sign (also of -0),
// "inf". True when the value was written whole.
bool append_sign_or_special(std::string& out, double value) {
    if (std::isnan(value)) {
        out += "NaN";
        return true;
    }
    if (std::signbit(value)) out += '-';
    if (std::isinf(value)) {
        out += "inf";
        return true;
    }
    return false;
}

}  // namespace

void append_plain_number(std::string& out, double value) {
    if (append_sign_or_special(out, value)) return;
    const Decimal d = shortest(std::fabs(value));
    const std::string_view digits(d.digits, static_cast<std::size_t>(d.length));
    if (d.point <= 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-d.point), '0');
        out += digits;
    } else if (d.point < d.length) {
        out += digits.substr(0, static_cast<std::size_t>(d.point));
        out += '.';
        out += digits.substr(static_cast<std::size_t>(d.point));
    } else {
        out += digits;
        out.append(static_cast<std::size_t>(d.point - d.length), '0');
    }
}

std::string plain_number(double value) {
    std::string out;
    append_plain_number(out, value);
    return out;
}

void append_json_number(std::string& out, double value) {
    if (!std::isfinite(value)) {
        out += "null";
        return;
    }
    if (std::signbit(value)) out += '-';
    if (value == 0) {
        out += "0.0";
        return;
    }
    const Decimal d = shortest(std::fabs(value));
    const std::string_view digits(d.digits, static_cast<std::size_t>(d.length));
    const int kk = d.point;
    const int k = kk - d.length;  // exponent of the last digit
    if (k >= 0 && kk <= 16) {
        out += digits;
        out.append(static_cast<std::size_t>(k), '0');
        out += ".0";
    } else if (kk > 0 && kk <= 16) {
        out += digits.substr(0, static_cast<std::size_t>(kk));
        out += '.';
        out += digits.substr(static_cast<std::size_t>(kk));
    } else if (kk > -5 && kk <= 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-kk), '0');
        out += digits;
    } else {
        out += digits[0];
        if (d.length > 1) {
            out += '.';
            out += digits.substr(1);
        }
        out += 'e';
        out += std::to_string(kk - 1);
    }
}

std::string json_number(double value) {
    std::string out;
    append_json_number(out, value);
    return out;
}

void append_literal_number(std::string& out, double value) {
    if (append_sign_or_special(out, value)) return;
    const double magnitude = std::fabs(value);
    const Decimal d = shortest(magnitude);
    const std::string_view digits(d.digits, static_cast<std::size_t>(d.length));
    if (magnitude != 0 && (magnitude >= 1e16 || magnitude < 1e-4)) {
        out += digits[0];
        if (d.length > 1) {
            out += '.';
            out += digits.substr(1);
        }
        out += 'e';
        out += std::to_string(d.point - 1);
    } else if (d.point > 0) {
        const auto whole = static_cast<std::size_t>(d.point);
        if (digits.size() <= whole) {
            out += digits;
            out.append(whole - digits.size(), '0');
            out += ".0";
        } else {
            out += digits.substr(0, whole);
            out += '.';
            out += digits.substr(whole);
        }
    } else {
        out += "0.";
        out.append(static_cast<std::size_t>(-d.point), '0');
        out += digits;
    }
}

std::string literal_number(double value) {
    std::string out;
    append_literal_number(out, value);
    return out;
}

std::optional<double> read_decimal_text(std::string_view text) {
    std::string_view body = text;
    if (!body.empty() && (body[0] == '+' || body[0] == '-')) body.remove_prefix(1);
    // from_chars takes no "+", but it would take "nan(...)" and a sign after
    // the one removed here.
    if (body.empty() || body[0] == '+' || body[0] == '-') return std::nullopt;
    if ((body[0] | 0x20) == 'n' && body.size() != 3) return std::nullopt;
    const char* first = text.data() + (text[0] == '+' ? 1 : 0);
    const char* last = text.data() + text.size();
    double number = 0;
    const auto [end, error] = std::from_chars(first, last, number);
    if (end != last) return std::nullopt;
    if (error == std::errc::result_out_of_range) {
        // The nearest value, as strtod gives it, in the C locale whatever the
        // program's (a desktop locale may use another decimal point).
        static const locale_t c_numeric = newlocale(LC_NUMERIC_MASK, "C", static_cast<locale_t>(nullptr));
        const std::string copy(first, last);
        return c_numeric ? strtod_l(copy.c_str(), nullptr, c_numeric) : std::strtod(copy.c_str(), nullptr);
    }
    if (error != std::errc{}) return std::nullopt;
    return number;
}

std::int32_t saturating_i32(double value) {
    if (std::isnan(value)) return 0;
    constexpr double kMin = std::numeric_limits<std::int32_t>::min();
    constexpr double kMax = std::numeric_limits<std::int32_t>::max();
    if (value <= kMin) return std::numeric_limits<std::int32_t>::min();
    if (value >= kMax) return std::numeric_limits<std::int32_t>::max();
    return static_cast<std::int32_t>(value);
}

}  // namespace quintavo
