#pragma once
// PositionHistoryManager: closed-position batches. Each batch is marked
// should_clear when it is the first of its account since the connection's
// latest login, emitted as "history_update" and stored, record by record and then
// as a whole, in the history store. Storing happens off the caller's task
// on one worker per manager, batch after batch in arrival order, so an
// older batch never overwrites a newer one. A store that could not be
// opened is reported with the storing warning for each batch; the manager
// keeps working.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_set>

#include <tl/expected.hpp>

#include "core/events.h"
#include "core/locked.h"
#include "account/trademanager/records.h"

namespace quintavo::history {
class StorageEngine;
}

namespace quintavo::trademanager {

using StorageHandle = tl::expected<std::shared_ptr<history::StorageEngine>, std::string>;
// Where the store comes from: asked once at construction and again by the
// worker while it has none.
using StorageSource = std::function<StorageHandle()>;

class PositionHistoryManager {
public:
    PositionHistoryManager(StorageSource storage, std::shared_ptr<EventSlot> app_handle);
    // Batches still queued are stored before the worker ends.
    ~PositionHistoryManager();
    PositionHistoryManager(const PositionHistoryManager&) = delete;
    PositionHistoryManager& operator=(const PositionHistoryManager&) = delete;

    void emit_history_update(HistoryUpdate update);
    // From now on the first batch of each account clears again.
    void begin_login() { seen_accounts_.lock()->clear(); }

    // Batches handed over and not yet queued into the store.
    [[nodiscard]] std::size_t pending() const;

    // Blocks until every batch handed over so far is queued into the store,
    // or at most `limit`: false when the limit struck. For an orderly exit,
    // which drains the store after this.
    bool finish(std::chrono::milliseconds limit);

    struct Worker;

private:
    Locked<std::unordered_set<std::uint64_t>> seen_accounts_;
    std::shared_ptr<EventSlot> app_handle_;
    std::shared_ptr<Worker> worker_;
};

// Queues every record under its key, in list order, then the whole batch.
// The first failure ends it with that error.
[[nodiscard]] tl::expected<void, std::string> store_history_update(history::StorageEngine& storage,
                                                                   const HistoryUpdate& update);

}  // namespace quintavo::trademanager
