#pragma once
// The journal's files, internal to the history store: one JSON object a
// line, {"key": <text>, "data": <hex>, "seq": <n>}, appended whole and
// flushed under the file's lock, and read back in pieces of bounded size.
// `seq` orders the rows of every journal file: a row keeps its number when
// it is journaled again, so whatever order the files are read in, the row
// with the highest number under a key is its latest. Lines an older build
// wrote carry no number and count as older than any that do.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

namespace quintavo::history::journal {

struct Row {
    std::string key;
    std::vector<std::uint8_t> data;
    std::uint64_t seq = 0;
};

// The row's line, with its '\n'.
[[nodiscard]] std::string line_of(const Row& row);

// The row a line holds (without its '\n'); none when it is damaged.
[[nodiscard]] std::optional<Row> parse_line(std::string_view line);

// `file` opened for appending under its lock (flock). A file found without
// its name once the lock is had (another holder renamed it away) is opened
// again. The error is the system's text.
[[nodiscard]] tl::expected<int, std::string> open_locked(const std::filesystem::path& file);

// Appends `lines` (each a whole line with its '\n') to `file` and flushes
// it to the disk; returns how many of them, from the first, are kept, and
// the system's text when not all are. What the disk cannot take is cut back
// to the last whole line, so each line is kept whole or not at all; with
// `all_or_nothing`, back to where the append began. A line an interrupted
// append left unfinished is ended first, so it spoils only itself.
struct Appended {
    std::size_t kept = 0;
    std::string error;
};
[[nodiscard]] Appended append_lines(const std::filesystem::path& file, const std::vector<std::string_view>& lines,
                                    bool all_or_nothing = false);

// Appends the whole content of the open file `from` to `file`, all or
// nothing, in pieces of bounded size. The error is the system's text.
[[nodiscard]] tl::expected<void, std::string> append_file(int from, const std::filesystem::path& file);

// Calls `each` with every line of `file` from byte `from` on (without its
// '\n'; the last may be torn) and the offset just past it, reading pieces of
// at most 1 MiB: only one line is ever held whole. Stops early when `each`
// returns false. Fails with the system's text, or with `missing` set when
// there is no file.
struct ReadFailure {
    bool missing = false;
    std::string message;
};
using LineVisitor = std::function<bool(std::string_view line, std::uint64_t end)>;
[[nodiscard]] tl::expected<void, ReadFailure> for_each_line(const std::filesystem::path& file, std::uint64_t from,
                                                           const LineVisitor& each);

void sync_folder(const std::filesystem::path& folder);

// Wall-clock nanoseconds since the Unix epoch: the floor of a new line's
// number (so a journal this store could not read is still older), and a
// stored row's time.
[[nodiscard]] std::int64_t now_unix_nanos();

}  // namespace quintavo::history::journal
