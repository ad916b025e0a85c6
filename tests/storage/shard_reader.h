/*
 * Opens a SQLite file read-only and copies query results into plain C++ values. Both rows() and
 * texts() go through each(), which steps a statement and passes each result row to a callback.
 * Failures to open, prepare or step throw std::runtime_error.
 */
#pragma once
// Reads a shard file back through a connection of its own, as an outside
// tool would: the store itself offers no way to read.

#include <cstdint>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include <sqlite3.h>

namespace quintavo::testing {

struct ShardRow {
    std::vector<std::uint8_t> data;
    std::int64_t created_at = 0;
    std::int64_t updated_at = 0;
};

class ShardReader {
public:
    explicit ShardReader(const std::filesystem::path& file) {
        if (sqlite3_open_v2(file.c_str(), &db_, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK)
            throw std::runtime_error("cannot open " + file.string());
        // A query waits up to 5000 ms for another connection's lock before it fails as busy.
        sqlite3_busy_timeout(db_, 5000);
    }
    ~ShardReader() { sqlite3_close_v2(db_); }
    // A copy would close the same handle twice.
    ShardReader(const ShardReader&) = delete;
    ShardReader& operator=(const ShardReader&) = delete;

    std::map<std::string, ShardRow> rows() {
        std::map<std::string, ShardRow> out;
        each("SELECT key, data, created_at, updated_at FROM storage", [&](sqlite3_stmt* s) {
            const auto* blob = static_cast<const std::uint8_t*>(sqlite3_column_blob(s, 1));
            ShardRow row;
            // SQLite gives a null pointer for a zero-length blob; its byte count is 0, so the
            // range is empty and so is data.
            row.data.assign(blob, blob + sqlite3_column_bytes(s, 1));
            row.created_at = sqlite3_column_int64(s, 2);
            row.updated_at = sqlite3_column_int64(s, 3);
            out[reinterpret_cast<const char*>(sqlite3_column_text(s, 0))] = std::move(row);
        });
        return out;
    }

    // The first column of every row of `sql`, as text.
    std::vector<std::string> texts(const char* sql) {
        std::vector<std::string> out;
        each(sql, [&](sqlite3_stmt* s) {
            const auto* text = sqlite3_column_text(s, 0);
            // A NULL column becomes an empty string, as std::string cannot be built from a null
            // pointer.
            out.emplace_back(text ? reinterpret_cast<const char*>(text) : "");
        });
        return out;
    }

private:
    template <class F>
    void each(const char* sql, F&& f) {
        sqlite3_stmt* s = nullptr;
        if (sqlite3_prepare_v2(db_, sql, -1, &s, nullptr) != SQLITE_OK)
            throw std::runtime_error(sqlite3_errmsg(db_));
        int rc;
        while ((rc = sqlite3_step(s)) == SQLITE_ROW) f(s);
        sqlite3_finalize(s);
        // Stepping that ends in anything but SQLITE_DONE throws, so a partial result is not
        // returned as complete.
        if (rc != SQLITE_DONE) throw std::runtime_error(sqlite3_errmsg(db_));
    }

    sqlite3* db_ = nullptr;
};

}  // namespace quintavo::testing
