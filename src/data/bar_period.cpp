/*
 * Turns an interval text into a bar kind and length, then answers where bars open and end in UTC
 * epoch milliseconds. `of` picks the kind once and the other methods branch on it: fixed and
 * weekly bars are plain multiples of a length counted from an origin, monthly bars go through the
 * calendar because months differ in length. A result that overflows becomes nullopt, except in
 * `bars_between`, which answers with its cap, and in the saturating helpers, which stop at the
 * limits.
 */
#include "data/bar_period.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <utility>

#include "core/time_utils.h"

namespace quintavo::data {

namespace {

namespace chrono = std::chrono;
using Millis = chrono::milliseconds;
using SysMillis = chrono::sys_time<Millis>;

constexpr std::int64_t kDay = 86'400'000;
constexpr std::int64_t kWeek = 7 * kDay;
// 1970-01-05, the first Monday of the epoch.
constexpr std::int64_t kFirstMonday = 4 * kDay;
// Calendar arithmetic stays well inside the years std::chrono represents.
constexpr std::int64_t kCalendarLimit = 200'000LL * 365 * kDay;

// Division in C++ truncates toward zero, which would put times before 1970 into the following bar:
// -1 / kDay is 0, while the floor is -1. `b` must not be zero.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
    const auto q = a / b;
    return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

std::optional<std::int64_t> checked_add(std::int64_t a, std::int64_t b) {
    std::int64_t out = 0;
    if (__builtin_add_overflow(a, b, &out)) return std::nullopt;
    return out;
}

// Example for weeks: time 0 is a Thursday, its offset from kFirstMonday is -4 days, which floors
// to -1 week; adding the origin gives -3 days, Monday 1969-12-29.
std::optional<std::int64_t> floor_to(std::int64_t time, std::int64_t origin, std::int64_t length) {
    std::int64_t offset = 0;
    if (__builtin_sub_overflow(time, origin, &offset)) return std::nullopt;
    std::int64_t scaled = 0;
    if (__builtin_mul_overflow(floor_div(offset, length), length, &scaled)) return std::nullopt;
    return checked_add(scaled, origin);
}

chrono::year_month first_of_month_at(std::int64_t time) {
    const auto day = chrono::floor<chrono::days>(SysMillis(Millis(time)));
    const chrono::year_month_day ymd(day);
    return ymd.year() / ymd.month();
}

std::int64_t millis_of(chrono::year_month ym) {
    return chrono::duration_cast<Millis>(chrono::sys_days(ym / 1).time_since_epoch()).count();
}

}  // namespace

std::optional<BarPeriod> BarPeriod::of(std::string_view interval) {
    if (interval == "1w" || interval == "W1") return BarPeriod(Kind::Week, kWeek);
    if (interval == "1M" || interval == "MN") return BarPeriod(Kind::Month, 30 * kDay);
    // The comparison is case-sensitive, so "1M" was taken as a month above while "M1" becomes "1m"
    // here. No replacement text is itself a ladder name, so at most one swap happens.
    static constexpr std::pair<std::string_view, std::string_view> kLadderNames[] = {
        {"M1", "1m"}, {"M5", "5m"}, {"M15", "15m"}, {"M30", "30m"}, {"H1", "1h"}, {"H4", "4h"}, {"D1", "1d"}};
    for (const auto& [name, text] : kLadderNames)
        if (interval == name) interval = text;
    auto tf = time_utils::timeframe_to_millis(interval);
    if (!tf) return std::nullopt;
    return BarPeriod(Kind::Fixed, *tf);
}

std::optional<std::int64_t> BarPeriod::open_at(std::int64_t time) const {
    switch (kind_) {
        case Kind::Fixed: return floor_to(time, 0, millis_);
        case Kind::Week: return floor_to(time, kFirstMonday, kWeek);
        case Kind::Month:
            if (time > kCalendarLimit || time < -kCalendarLimit) return std::nullopt;
            return millis_of(first_of_month_at(time));
    }
    return std::nullopt;
}

// `open` is not floored first: for fixed and weekly bars a time inside a bar gives a time inside
// the next one, while a month always yields the first of the following month.
std::optional<std::int64_t> BarPeriod::end_of(std::int64_t open) const {
    if (kind_ != Kind::Month) return checked_add(open, millis_);
    if (open > kCalendarLimit || open < -kCalendarLimit) return std::nullopt;
    return millis_of(first_of_month_at(open) + chrono::months(1));
}

std::optional<std::int64_t> BarPeriod::before(std::int64_t open) const {
    if (kind_ != Kind::Month) return checked_add(open, -millis_);
    if (open > kCalendarLimit || open < -kCalendarLimit) return std::nullopt;
    return millis_of(first_of_month_at(open) - chrono::months(1));
}

// `from` must be a bar's open. With hourly bars, from 0 to 9,000,000 (two and a half hours) `last`
// is 7,200,000, so the answer is 2.
std::int64_t BarPeriod::bars_between(std::int64_t from, std::int64_t to, std::int64_t cap) const {
    const auto last = open_at(to);
    if (!last || *last <= from) return 0;
    if (kind_ != Kind::Month) {
        std::int64_t span = 0;
        if (__builtin_sub_overflow(*last, from, &span)) return cap;
        return std::min(span / millis_, cap);
    }
    std::int64_t n = 0;
    // Months have no common length to divide by, so they are stepped through one by one; `cap`
    // bounds the work, and an end that cannot be computed stops the count.
    for (auto open = std::optional<std::int64_t>(from); open && *open < *last && n < cap; open = end_of(*open)) ++n;
    return n;
}

// Subtraction overflows upward only when `b` is negative, so the sign of `b` alone tells which
// limit was crossed.
std::int64_t saturating_sub(std::int64_t a, std::int64_t b) {
    std::int64_t out = 0;
    if (!__builtin_sub_overflow(a, b, &out)) return out;
    return b < 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
}

std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
    std::int64_t out = 0;
    if (!__builtin_add_overflow(a, b, &out)) return out;
    return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
}

}  // namespace quintavo::data
