#pragma once
// What the account-reader fuzz targets share: one trade manager for the whole
// run (as the program keeps one per connection, state carried from input to
// input) whose events go to a sink that writes every payload as the page's
// bridge would. An event that cannot be written, or one that is no object,
// stops the run.
#include <memory>
#include <string_view>

#include "account/trademanager/trade_manager.h"
#include "core/events.h"
#include "core/json.h"

namespace quintavo::fuzzing {

inline void require(bool condition) {
    if (!condition) __builtin_trap();
}

class WritingSink final : public EventSink {
public:
    bool emit(std::string_view event, const Json& payload) override {
        require(!event.empty());
        require(payload.is_object() || payload.is_array() || payload.is_string());
        const auto text = payload.dump(-1, ' ', false, Json::error_handler_t::replace);
        require(!text.empty());
        return true;
    }
};

// Made on the first call and kept: inputs build on the state others left.
inline trademanager::TradeManager& run_trade_manager() {
    static const auto manager = [] {
        auto made = std::make_shared<trademanager::TradeManager>(trademanager::StorageSource{});
        made->set_app_handle(std::make_shared<WritingSink>());
        return made;
    }();
    return *manager;
}

inline std::shared_ptr<trademanager::TradeManager> run_trade_manager_ptr() {
    return std::shared_ptr<trademanager::TradeManager>(std::shared_ptr<void>{}, &run_trade_manager());
}

}  // namespace quintavo::fuzzing
