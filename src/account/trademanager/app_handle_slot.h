#pragma once
// The trade manager's one application-handle slot, shared by all its parts:
// one set_app_handle enables every part's events. An emitter failure is
// ignored.

#include <memory>
#include <string_view>

#include "core/events.h"
#include "core/locked.h"

namespace quintavo::trademanager {

using AppHandleSlot = std::shared_ptr<Locked<EventSinkPtr>>;

[[nodiscard]] inline AppHandleSlot make_app_handle_slot() { return std::make_shared<Locked<EventSinkPtr>>(); }

// Emits under the slot's lock; false when the slot is empty.
inline bool emit_if_set(const AppHandleSlot& slot, std::string_view event, const Json& payload) {
    auto handle = slot->lock();
    if (!*handle) return false;
    (void)(*handle)->emit(event, payload);
    return true;
}

}  // namespace quintavo::trademanager
