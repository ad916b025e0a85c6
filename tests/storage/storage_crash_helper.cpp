// A child process for the crash tests: it saves or stores in a loop and
// reports each completed step on standard output, so the test can kill it
// with SIGKILL at any moment and check what survived.
//
//   storage_crash_helper save-loop <symbol> <timeframe> <candles>
//   storage_crash_helper history <folder> <pairs> <flush-ms>
//   storage_crash_helper store-and-drain <pairs>
//   storage_crash_helper take-back <folder> <busy-ms> <flush-ms>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "account/trademanager/storage/storage_engine.h"
#include "storage/chart_data_storage.h"
#include "storage/file_io.h"

namespace {

void say(const std::string& line) {
    const std::string text = line + "\n";
    // One write per line: the parent reads lines while this process may die.
    if (::write(1, text.data(), text.size()) < 0) std::_Exit(3);
}

std::vector<std::uint8_t> payload(std::size_t i) {
    std::vector<std::uint8_t> bytes(64);
    for (std::size_t j = 0; j < bytes.size(); ++j) bytes[j] = static_cast<std::uint8_t>(i + j);
    return bytes;
}

int save_loop(const std::string& symbol, const std::string& timeframe, std::size_t count) {
    quintavo::storage::FileLocks locks;
    for (long iteration = 0;; ++iteration) {
        std::vector<quintavo::Candle> candles(count);
        for (std::size_t i = 0; i < count; ++i) {
            const double v = static_cast<double>(iteration) + 0.5;
            candles[i] = {static_cast<std::int64_t>(i) * 60000, v, v, v, v, v};
        }
        auto saved = quintavo::storage::store_candles_sync(locks, "binance", symbol, timeframe, candles, "historical");
        if (!saved) {
            say("error " + saved.error());
            return 1;
        }
        say("saved " + std::to_string(iteration));
    }
}

int history(const std::string& folder, std::size_t pairs, int flush_ms) {
    quintavo::history::StorageOptions options;
    options.folder = folder;
    options.flush_interval = std::chrono::milliseconds(flush_ms);
    options.on_written = [](const std::string& key, std::size_t) { say("written " + key); };
    auto engine = quintavo::history::StorageEngine::open(options);
    if (!engine) {
        say("error " + engine.error());
        return 1;
    }
    for (std::size_t i = 0; i < pairs; ++i)
        (*engine)->queue_storage_write("history:" + std::to_string(i % 10) + ":" + std::to_string(i), payload(i));
    say("queued");
    (*engine)->start_storage_writer();
    for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
}

int store_and_drain(std::size_t pairs) {
    quintavo::history::HistoryStore store;
    auto engine = store.init_storage_cache();
    if (!engine) {
        say("error " + engine.error());
        return 1;
    }
    for (std::size_t i = 0; i < pairs; ++i) {
        auto stored = (*engine)->store("history_update:" + std::to_string(i % 10) + ":" + std::to_string(i), payload(i));
        if (!stored) return 1;
    }
    store.drain_storage_queue();
    say("drained");
    // Ends without stopping the writer or the runtime, as a process exit does.
    std::_Exit(0);
}

// Opens the store of `folder`, which takes its journal back, and writes
// until it is killed.
int take_back(const std::string& folder, int busy_ms, int flush_ms) {
    quintavo::history::HistoryStore store({.folder = folder,
                                           .busy_timeout = std::chrono::milliseconds(busy_ms),
                                           .flush_interval = std::chrono::milliseconds(flush_ms)});
    say("opening");
    if (!store.init_storage_cache()) return 1;
    say("open");
    for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() == 4 && args[0] == "save-loop") return save_loop(args[1], args[2], std::stoul(args[3]));
    if (args.size() == 4 && args[0] == "history") return history(args[1], std::stoul(args[2]), std::stoi(args[3]));
    if (args.size() == 2 && args[0] == "store-and-drain") return store_and_drain(std::stoul(args[1]));
    if (args.size() == 4 && args[0] == "take-back") return take_back(args[1], std::stoi(args[2]), std::stoi(args[3]));
    std::fprintf(stderr, "usage: storage_crash_helper save-loop|history|store-and-drain|take-back ...\n");
    return 2;
}
