#pragma once
// The bars of a chart's series in time: where one opens and where it ends.
// Weekly bars open on Mondays 00:00 UTC and last seven days, monthly bars on
// the 1st 00:00 UTC and last one calendar month; every other interval of the
// ladder or the clock helpers has bars of a fixed length counted from the
// epoch. All arithmetic is checked: a time whose bar would leave the signed
// 64-bit range of milliseconds has none.

#include <cstdint>
#include <optional>
#include <string_view>

namespace quintavo::data {

class BarPeriod {
public:
    // None for an interval text that names no bar length.
    [[nodiscard]] static std::optional<BarPeriod> of(std::string_view interval);

    // The open of the bar that holds `time`.
    [[nodiscard]] std::optional<std::int64_t> open_at(std::int64_t time) const;
    // The end of the bar opening at `open` (the next bar's open).
    [[nodiscard]] std::optional<std::int64_t> end_of(std::int64_t open) const;
    // The open of the bar before the one opening at `open`.
    [[nodiscard]] std::optional<std::int64_t> before(std::int64_t open) const;
    [[nodiscard]] bool is_open(std::int64_t time) const { return open_at(time) == time; }
    // Whole bars from the one opening at `from` up to the one holding `to`
    // (0 when they are the same, or `to` lies before it), at most `cap`.
    [[nodiscard]] std::int64_t bars_between(std::int64_t from, std::int64_t to, std::int64_t cap) const;
    // The nominal length, for range arithmetic only (a month counts 30 days).
    [[nodiscard]] std::int64_t nominal_millis() const { return millis_; }

private:
    enum class Kind { Fixed, Week, Month };
    BarPeriod(Kind kind, std::int64_t millis) : kind_(kind), millis_(millis) {}
    Kind kind_;
    std::int64_t millis_;
};

// a − b and a + b, held at the ends of the signed 64-bit range.
[[nodiscard]] std::int64_t saturating_sub(std::int64_t a, std::int64_t b);
[[nodiscard]] std::int64_t saturating_add(std::int64_t a, std::int64_t b);

}  // namespace quintavo::data
