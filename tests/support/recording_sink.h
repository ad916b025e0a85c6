#pragma once
// An event sink that records what the page would receive.

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/events.h"
#include "core/json.h"

namespace quintavo::testing {

struct RecordedEvent {
    std::string name;
    Json payload;
};

class RecordingSink final : public EventSink {
public:
    bool emit(std::string_view event, const Json& payload) override {
        std::lock_guard lock(mutex_);
        events_.push_back({std::string(event), payload});
        return true;
    }
    std::vector<RecordedEvent> events() const {
        std::lock_guard lock(mutex_);
        return events_;
    }
    std::vector<RecordedEvent> named(std::string_view name) const {
        std::vector<RecordedEvent> out;
        for (auto& e : events())
            if (e.name == name) out.push_back(e);
        return out;
    }

private:
    mutable std::mutex mutex_;
    std::vector<RecordedEvent> events_;
};

}  // namespace quintavo::testing
