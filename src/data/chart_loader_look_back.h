#pragma once
// The look-back of a chart's first load: over a market that has been closed
// for longer than the first request covers (forex on a Sunday morning), the
// answer for the newest bars holds none, or its bars begin only after a
// stretch longer than any gap between them (the market opened in it). Older
// pages are asked then, one at a time, each beginning a page before the range
// asked before it and ending at the chart's oldest bar (where that range
// began while the chart holds none), until the chart holds as many bars as the
// first load asked for or the pages reach a week before the first request.
// A page's newer part was answered empty, so its answer is whole within the
// feeds' cap and holds the oldest bar it joins. A plain value: the loader
// holds it under its one lock.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace quintavo::data {

// How far back the look-back asks: the longest closures of the markets the
// feeds serve (a weekend with a holiday on either side) are shorter.
inline constexpr std::int64_t kLookBackSpan = 7LL * 24 * 60 * 60 * 1000;

class LookBack {
public:
    struct Page {
        std::int64_t from;
        std::int64_t until;
    };
    // What the first answer left the chart with: what its follow-up, once
    // the look-back ends, is decided on.
    struct First {
        std::int64_t newest_before;
        std::size_t count;
    };

    // The first load asked for the bars from `from` up to `now` with load `load`.
    void begin(std::int64_t from, std::int64_t now, std::uint64_t load) {
        *this = LookBack{};
        active_ = true;
        load_ = load;
        from_ = from;
        bound_ = now - kLookBackSpan;
    }
    // Whether load `load` carries the first load's request or one of its pages.
    [[nodiscard]] bool carried_by(std::uint64_t load) const { return active_ && load_ == load; }
    [[nodiscard]] bool active() const { return active_; }
    // Whether one of its older pages is out (the first request is the
    // restore's to ask again).
    [[nodiscard]] bool paging() const { return active_ && paged_; }
    // The page before the range asked last: from `bars` − 2 bars of `tf`
    // before it (fewer at the bound) to `oldest`, the chart's oldest bar, or
    // to where that range began when the chart holds none. None once the
    // bound is reached.
    [[nodiscard]] std::optional<Page> next(std::int64_t tf, std::int64_t bars, std::int64_t oldest) const {
        if (!active_ || from_ <= bound_) return std::nullopt;
        return Page{std::max(from_ - (bars - 2) * tf, bound_), oldest > 0 ? oldest : from_};
    }
    // That page is out with load `load`.
    void asked(const Page& page, std::uint64_t load) {
        load_ = load;
        from_ = page.from;
        paged_ = true;
    }
    // Where the range out begins.
    [[nodiscard]] std::int64_t from() const { return from_; }
    void answered(const First& first) {
        if (!first_) first_ = first;
    }
    [[nodiscard]] std::optional<First> first() const { return first_; }
    void end() { active_ = false; }

private:
    bool active_ = false;
    bool paged_ = false;
    std::uint64_t load_ = 0;
    std::int64_t from_ = 0;
    std::int64_t bound_ = 0;
    std::optional<First> first_;
};

}  // namespace quintavo::data
