#pragma once
// The catch-up of a chart loader: what brings a chart that is behind now
// (after an outage, a switch back to an old file, a quiet spell, prices it
// could not take) up to the newest bar, one page at a time, and asks again
// when a page goes unanswered. A plain value: the loader holds it under its
// one lock, and every call is made with that lock held. It decides; the
// loader sends the requests and starts the waits.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace quintavo::data {

class CatchUp {
public:
    // A catch-up asks for at most `limit` bars from `from` up to `now` with
    // load `load`.
    void begin(std::int64_t from, std::int64_t now, std::int64_t limit, std::uint64_t load);
    // A request for at most `limit` of the newest bars, from `from` up to
    // `until`, went out.
    void asked(std::int64_t from, std::int64_t until, std::int64_t limit);
    // Whether an answer of `count` distinct bars filled the last such
    // request: one cut at its cap, with more to come.
    [[nodiscard]] bool capped(std::size_t count) const {
        return asked_limit_ > 0 && static_cast<std::int64_t>(count) >= asked_limit_;
    }
    // A request for the newest bars from `from` is out with load `load`:
    // while catching up, it is one of the catch-up's pages.
    void page(std::int64_t from, std::uint64_t load);
    // The end of the last request for the newest bars (0 for none).
    [[nodiscard]] std::int64_t asked_until() const { return asked_until_; }
    // Whether an answer whose newest bar opens at `newest` holds none of the
    // last request for the newest bars (or none was asked): it is an older
    // page of another request of the series, which tells nothing of the bars
    // since.
    [[nodiscard]] bool before_asked(std::int64_t newest) const {
        return asked_until_ == 0 || newest < asked_from_;
    }
    [[nodiscard]] bool active() const { return active_; }
    // Where a new catch-up starts given the bar forming at the drop: from the
    // start of one that never reached now, when that lies earlier.
    [[nodiscard]] std::int64_t resume_from(std::int64_t forming) const;
    // Whether load `load` carries the newest catch-up request.
    [[nodiscard]] bool carried_by(std::uint64_t load) const { return active_ && load_ == load; }

    // An answer for the newest bars came: the chart is synced, and whether
    // the catch-up goes on (it is still behind now and the answer moved it
    // on, during a catch-up or cut at its cap).
    bool answered(bool still_behind);
    // The chart has reached now.
    void arrived() { active_ = false; }

    // A catch-up load ended with no answer: the round a retry waits on, none
    // when no catch-up runs.
    [[nodiscard]] std::optional<std::uint64_t> arm_retry();
    // A disconnect, a new request or an answer ends the wait of a retry.
    void end_retry() { ++round_; }
    // Where the retry of `round` asks from; none once its wait was ended.
    [[nodiscard]] std::optional<std::int64_t> retry_from(std::uint64_t round) const;

    // A price that the chart could not take at `now` by the loader's clock
    // (it opened a bar while the chart was loading or behind): until a
    // request for the newest bars is asked after it, the bars since are the
    // exchange's to tell. The loader's clock, not the price's own stamp: a
    // request asked after the price was seen holds it.
    void missed_price(std::int64_t now) { missed_at_ = std::max(missed_at_, now); }
    [[nodiscard]] bool missed() const { return missed_at_ > asked_until_; }

    // Whether the chart holds every trade up to the time its last answered
    // request for the newest bars was asked, and has taken every price since:
    // only then are bars no price opened known to be empty. A disconnect, a
    // cache file read as the newest bars or a new series ends that; the
    // next answer for the newest bars begins it again.
    [[nodiscard]] bool synced() const { return synced_; }
    void unsynced() { synced_ = false; }

    // A new series, or cleanup: nothing of the old one's catch-up stays.
    void reset();

private:
    bool active_ = false;        // the answers of a catch-up are coming
    std::uint64_t load_ = 0;     // the load that carries its newest request
    std::int64_t from_ = 0;      // that request's first bar
    std::uint64_t round_ = 0;    // moved on by whatever ends a waiting retry
    std::int64_t asked_from_ = 0;
    std::int64_t asked_until_ = 0;
    std::int64_t asked_limit_ = 0;
    std::int64_t missed_at_ = 0;  // the newest price that fell in a bar the chart never opened
    bool synced_ = true;          // a loader's own merges count as its chart's truth
};

}  // namespace quintavo::data
