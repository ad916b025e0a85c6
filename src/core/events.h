#pragma once
// How services tell the front end something: a named event with a JSON
// payload. The desktop framework implements it; services hold a shared
// reference and never know whether a window is there.

#include <memory>
#include <mutex>
#include <string_view>

#include "core/json.h"

namespace quintavo {

class EventSink {
public:
    virtual ~EventSink() = default;
    // Delivers `payload` under `event` to every listener of the page. Returns
    // false when the event could not be handed over (the page is gone).
    virtual bool emit(std::string_view event, const Json& payload) = 0;
};

using EventSinkPtr = std::shared_ptr<EventSink>;

// Where a service keeps the sink it reports to: set, cleared and read from
// any thread. emit() copies the sink under the slot's lock and delivers after
// releasing it, so a listener that calls back into the service, or a slow
// page, never runs under a service's lock.
class EventSlot {
public:
    EventSlot() = default;
    explicit EventSlot(EventSinkPtr sink) : sink_(std::move(sink)) {}

    void set(EventSinkPtr sink) {
        std::lock_guard lock(mutex_);
        sink_.swap(sink);
        // The replaced sink is released outside the lock.
    }
    void clear() { set(nullptr); }

    [[nodiscard]] EventSinkPtr get() const {
        std::lock_guard lock(mutex_);
        return sink_;
    }

    // False when no sink is set or the sink could not hand the event over.
    bool emit(std::string_view event, const Json& payload) const {
        const auto sink = get();
        return sink && sink->emit(event, payload);
    }

private:
    mutable std::mutex mutex_;  // guards sink_
    EventSinkPtr sink_;
};

}  // namespace quintavo
