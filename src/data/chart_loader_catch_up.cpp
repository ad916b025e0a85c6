// The catch-up's own transitions; the loader's side of it (the restore, the
// requests and the retry's wait) is in chart_loader_restore.cpp.
#include "data/chart_loader_catch_up.h"

#include <algorithm>

namespace quintavo::data {

void CatchUp::begin(std::int64_t from, std::int64_t now, std::int64_t limit, std::uint64_t load) {
    active_ = true;
    load_ = load;
    from_ = from;
    asked_from_ = from;
    asked_until_ = now;
    asked_limit_ = limit;
    ++round_;
}

// The answer holds every price up to `until`, the missed ones too.
void CatchUp::asked(std::int64_t from, std::int64_t until, std::int64_t limit) {
    asked_from_ = from;
    asked_until_ = until;
    asked_limit_ = limit;
}

void CatchUp::page(std::int64_t from, std::uint64_t load) {
    if (!active_) return;
    load_ = load;
    from_ = from;
    ++round_;
}

std::int64_t CatchUp::resume_from(std::int64_t forming) const {
    if (active_ && from_ > 0 && forming > 0) return std::min(forming, from_);
    return forming;
}

bool CatchUp::answered(bool still_behind) {
    active_ = still_behind;
    synced_ = true;
    ++round_;
    return still_behind;
}

std::optional<std::uint64_t> CatchUp::arm_retry() {
    if (!active_) return std::nullopt;
    return ++round_;
}

std::optional<std::int64_t> CatchUp::retry_from(std::uint64_t round) const {
    if (!active_ || round != round_) return std::nullopt;
    return from_;
}

void CatchUp::reset() {
    const auto round = round_;
    *this = CatchUp{};
    round_ = round + 1;
    synced_ = false;
}

}  // namespace quintavo::data
