#pragma once
// How services tell the front end something: a named event with a JSON
// payload. The desktop framework implements it; services hold a shared
// reference and never know whether a window is there.

#include <memory>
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

}  // namespace quintavo
