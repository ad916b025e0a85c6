#include "account/trademanager/history/positions.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "account/trademanager/history/history_codec.h"
#include "account/trademanager/records_json.h"
#include "account/trademanager/storage/storage_engine.h"
#include "core/log.h"

namespace quintavo::trademanager {

std::string history_record_key(std::uint64_t account_number, std::uint64_t position_id) {
    return "history:" + std::to_string(account_number) + ":" + std::to_string(position_id);
}

std::string history_batch_key(std::uint64_t account_number, std::uint64_t timestamp) {
    return "history_update:" + std::to_string(account_number) + ":" + std::to_string(timestamp);
}

tl::expected<void, std::string> store_history_update(history::StorageEngine& storage, const HistoryUpdate& update) {
    for (const auto& record : update.closed_positions) {
        auto stored = storage.store(history_record_key(update.account_number, record.position_id), binary::encode(record));
        if (!stored) return stored;
    }
    return storage.store(history_batch_key(update.account_number, update.timestamp), binary::encode(update));
}

// One thread that stores batches in the order they were handed over. It
// lives as long as the manager and finishes the queue before it ends.
struct PositionHistoryManager::Worker {
    StorageSource source;
    StorageHandle storage;
    mutable std::mutex mutex;  // guards queue, in_flight, stopping
    std::condition_variable wake;
    std::condition_variable idle;  // the queue is empty and nothing is being stored
    std::deque<HistoryUpdate> queue;
    std::size_t in_flight = 0;
    bool stopping = false;
    std::thread thread;

    void run() {
        std::unique_lock lock(mutex);
        for (;;) {
            wake.wait(lock, [&] { return stopping || !queue.empty(); });
            if (queue.empty()) return;
            HistoryUpdate update = std::move(queue.front());
            queue.pop_front();
            ++in_flight;
            lock.unlock();
            store(update);
            lock.lock();
            --in_flight;
            if (queue.empty()) idle.notify_all();
        }
    }

    void store(const HistoryUpdate& update) {
        if (!storage && source) storage = source();
        auto result = storage ? store_history_update(**storage, update)
                              : tl::expected<void, std::string>(tl::make_unexpected(storage.error()));
        if (!result) logf("⚠️ Failed to store history update: {}", result.error());
    }
};

PositionHistoryManager::PositionHistoryManager(StorageSource storage, std::shared_ptr<EventSlot> app_handle)
    : app_handle_(std::move(app_handle)), worker_(std::make_shared<Worker>()) {
    worker_->source = std::move(storage);
    worker_->storage = worker_->source ? worker_->source()
                                       : StorageHandle(tl::make_unexpected(std::string("no history store")));
    worker_->thread = std::thread([worker = worker_.get()] { worker->run(); });
}

PositionHistoryManager::~PositionHistoryManager() {
    {
        std::lock_guard lock(worker_->mutex);
        worker_->stopping = true;
    }
    worker_->wake.notify_one();
    worker_->thread.join();
}

void PositionHistoryManager::emit_history_update(HistoryUpdate update) {
    {
        auto seen = seen_accounts_.lock();
        update.should_clear = seen->insert(update.account_number).second;
    }
    if (auto sink = app_handle_->get()) (void)sink->emit("history_update", to_json(update));
    else log_line("❌ No app handle available for emitting history event");
    {
        std::lock_guard lock(worker_->mutex);
        worker_->queue.push_back(std::move(update));
    }
    worker_->wake.notify_one();
}

std::size_t PositionHistoryManager::pending() const {
    std::lock_guard lock(worker_->mutex);
    return worker_->queue.size() + worker_->in_flight;
}

bool PositionHistoryManager::finish(std::chrono::milliseconds limit) {
    std::unique_lock lock(worker_->mutex);
    return worker_->idle.wait_for(lock, limit, [&] { return worker_->queue.empty() && worker_->in_flight == 0; });
}

}  // namespace quintavo::trademanager
