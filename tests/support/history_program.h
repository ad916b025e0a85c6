#pragma once
// The real program storing closed positions, as the system tests drive it:
// switched to the broker test server, a shard locked by another program,
// its output watched, and the values read back from the stored bytes.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "account/connect/tcp/broker_server.h"
#include "account/trademanager/history/history_codec.h"
#include "account/trademanager/storage/history_storage.h"
#include "core/json.h"
#include "storage/shard_reader.h"
#include "support/eventually.h"
#include "support/ipc_client.h"

namespace quintavo::testing {

// The program switched to the broker test server as account 31, once the
// server has seen its `logins`-th login. The switch answers before the
// login; the broadcasts follow the server's acknowledgement on the same
// stream.
inline void switch_to_broker(IpcClient& client, const BrokerServer& broker, ProgramProcess& program,
                             std::size_t logins = 1) {
    const Json credentials = {{"account_number", "31"}, {"password", "secret"}};
    auto reply = client.invoke("rust_tcp_switch_provider",
                               {{"providerId", "zephrel"}, {"tcpAddress", broker.address()}, {"credentials", credentials}});
    ASSERT_TRUE(reply && reply->contains("result")) << (reply ? reply->dump() : "no reply") << program.output();
    ASSERT_TRUE(broker.wait_until(
        [logins](const auto& frames) { return count_of<connect::Login>(frames) == logins; }, std::chrono::seconds(60)))
        << program.output();
}

// Another program's write transaction on one shard file, as a database
// browser with unsaved edits holds it.
class ShardLock {
public:
    explicit ShardLock(const std::filesystem::path& file) {
        sqlite3_open_v2(file.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr);
        held_ = sqlite3_exec(db_, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr) == SQLITE_OK;
    }
    ~ShardLock() { release(); }
    bool held() const { return held_; }
    void release() {
        if (!db_) return;
        sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
        sqlite3_close_v2(db_);
        db_ = nullptr;
    }

private:
    sqlite3* db_ = nullptr;
    bool held_ = false;
};

// What the program writes when it lets go of its single instance lock before
// it stores the last history.
inline const std::string kReleaseLine = "🔓 Releasing single instance mutex before storing the last history...\n";

inline bool output_has(ProgramProcess& program, const std::string& text, std::chrono::seconds limit) {
    return eventually(
        [&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            return program.output().find(text) != std::string::npos;
        },
        limit);
}

// The shard of account 31 in `folder`.
inline std::filesystem::path account_shard(const std::filesystem::path& folder) {
    return folder / ("shard_" + std::to_string(history::shard_for_key("history:31:0")) + ".db");
}

// Positions 0 to `positions - 1` of account 31, each carrying `value` as its
// closing time: a counter a later batch raises, read back from the stored bytes.
inline connect::ClosedPositionsBroadcast valued_positions(std::uint64_t positions, std::uint64_t value) {
    connect::ClosedPositionsBroadcast message{.account_number = 31, .total_count = positions, .timestamp = value};
    for (std::uint64_t i = 0; i < positions; ++i)
        message.closed_positions.push_back({.position_id = i, .account_number = 31, .symbol = "XAUUSD", .volume = 1,
                                            .entry_price = 1900, .exit_price = 1901, .opened_at = 100,
                                            .closed_at = value});
    return message;
}

// The value of each position of account 31 stored in `folder`.
inline std::map<std::string, std::uint64_t> stored_values(const std::filesystem::path& folder) {
    std::map<std::string, std::uint64_t> values;
    if (!std::filesystem::exists(account_shard(folder))) return values;
    for (const auto& [key, row] : ShardReader(account_shard(folder)).rows()) {
        if (!key.starts_with("history:")) continue;
        auto record = binary::decode<trademanager::ClosedPositionRecord>(row.data);
        values[key] = record ? record->closed_at : 0;
    }
    return values;
}

// Every position 0 to `positions - 1` of account 31 at `value`.
inline std::map<std::string, std::uint64_t> all_at(std::uint64_t positions, std::uint64_t value) {
    std::map<std::string, std::uint64_t> values;
    for (std::uint64_t i = 0; i < positions; ++i) values["history:31:" + std::to_string(i)] = value;
    return values;
}

}  // namespace quintavo::testing
