/*
 * Appends rows to line-based journal files and reads them back. Writers go through open_locked,
 * note the file's size, write, fsync, and truncate back to a known length if a step fails; closing
 * the descriptor releases the lock. line_of and parse_line convert between a Row and its text,
 * while append_lines, append_file and for_each_line move raw bytes without parsing them.
 * for_each_line takes no lock, so it can meet a line that is still being written.
 */
#include "account/trademanager/storage/history_journal.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "core/hex.h"
#include "core/json.h"
#include "core/os_text.h"
#include "platform/file_io.h"

namespace quintavo::history::journal {
namespace fs = std::filesystem;

namespace {
constexpr std::size_t kPiece = std::size_t{1} << 20;
}

// Flushes the directory entry of a new file, which fsync on the file itself does not promise to
// do. This is best effort: a failure is not reported to the caller.
void sync_folder(const fs::path& folder) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

std::string line_of(const Row& row) {
    Json line = Json::object();
    line["key"] = row.key;
    line["data"] = to_hex(row.data);
    line["seq"] = row.seq;
    // The compact form escapes control characters, so a newline inside the key cannot split the
    // line. With `replace`, invalid UTF-8 in the key is written as U+FFFD instead of throwing.
    return line.dump(-1, ' ', false, Json::error_handler_t::replace) + '\n';
}

std::optional<Row> parse_line(std::string_view line) {
    auto parsed = parse_json(line);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    const Json& object = *parsed;
    for (const auto& [name, value] : object.items())
        if (name != "key" && name != "data" && name != "seq") return std::nullopt;
    const auto key = object.find("key");
    const auto data = object.find("data");
    if (key == object.end() || data == object.end() || !key->is_string() || !data->is_string()) return std::nullopt;
    Row row;
    // A line without seq keeps 0. A seq of -1, 1.5 or "7" makes the whole line count as damaged
    // rather than being read as 0.
    if (const auto seq = object.find("seq"); seq != object.end()) {
        if (!seq->is_number_unsigned()) return std::nullopt;
        row.seq = seq->get<std::uint64_t>();
    }
    auto bytes = from_hex(data->get<std::string>());
    if (!bytes) return std::nullopt;
    row.key = key->get<std::string>();
    row.data = std::move(*bytes);
    return row;
}

tl::expected<int, std::string> open_locked(const fs::path& file) {
    std::error_code ec;
    // The result is not checked here: if the folder could not be made, the open below fails and
    // supplies the error.
    fs::create_directories(file.parent_path(), ec);
    for (;;) {
        const int fd = ::open(file.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0) return tl::make_unexpected(os_text(errno));
        if (::flock(fd, LOCK_EX) != 0) {
            const std::string error = os_text(errno);
            ::close(fd);
            return tl::make_unexpected(error);
        }
        // flock may have waited, and meanwhile the path may have come to name another file.
        // Comparing inode and device of the descriptor and the path catches that; otherwise the
        // append would land in a file no longer found under this name.
        struct stat held {}, named {};
        if (::fstat(fd, &held) == 0 && ::stat(file.c_str(), &named) == 0 && held.st_ino == named.st_ino &&
            held.st_dev == named.st_dev)
            return fd;
        ::close(fd);
    }
}

Appended append_lines(const fs::path& file, const std::vector<std::string_view>& lines, bool all_or_nothing) {
    auto opened = open_locked(file);
    if (!opened) return {0, opened.error()};
    const platform::UniqueFd fd(*opened);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return {0, os_text(errno)};
    const off_t start = st.st_size;
    // Starting from '\n' means an empty file gets no blank first line.
    char last = '\n';
    if (start > 0) (void)::pread(fd.get(), &last, 1, start - 1);
    Appended out;
    off_t end = start;
    if (last != '\n') {
        if (!platform::write_all(fd.get(), "\n")) out.error = os_text(errno);
        else ++end;
    }
    for (std::size_t i = 0; out.error.empty() && i < lines.size(); ++i) {
        if (!platform::write_all(fd.get(), lines[i])) {
            out.error = os_text(errno);
            break;
        }
        // `end` moves only after a whole line is written. With a start of 100 and three lines of
        // 40 bytes, a failure in the third leaves `end` at 180 and `kept` at 2, and the file is
        // cut to 180.
        end += static_cast<off_t>(lines[i].size());
        ++out.kept;
    }
    if (!out.error.empty() && all_or_nothing) {
        out.kept = 0;
        // This also drops the newline that ended a torn line, so the file returns to its earlier
        // length.
        end = start;
    }
    if (!out.error.empty()) (void)::ftruncate(fd.get(), end);
    if (::fsync(fd.get()) != 0) {
        // Nothing written since the start can be counted on.
        if (out.error.empty()) out.error = os_text(errno);
        out.kept = 0;
        (void)::ftruncate(fd.get(), start);
        (void)::fsync(fd.get());
    }
    if (out.kept > 0) sync_folder(file.parent_path());
    return out;
}

tl::expected<void, std::string> append_file(int from, const fs::path& file) {
    auto opened = open_locked(file);
    if (!opened) return tl::make_unexpected(opened.error());
    const platform::UniqueFd fd(*opened);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return tl::make_unexpected(os_text(errno));
    const off_t start = st.st_size;
    // The caller builds the error text before this runs, because ftruncate and fsync may overwrite
    // errno.
    const auto undo = [&](std::string error) -> tl::expected<void, std::string> {
        (void)::ftruncate(fd.get(), start);
        (void)::fsync(fd.get());
        return tl::make_unexpected(std::move(error));
    };
    char last = '\n';
    if (start > 0) (void)::pread(fd.get(), &last, 1, start - 1);
    if (last != '\n' && !platform::write_all(fd.get(), "\n")) return undo(os_text(errno));
    std::string piece(kPiece, '\0');
    for (off_t at = 0;;) {
        // Reading by explicit offset starts at byte 0 wherever the position of `from` stands, and
        // leaves that position alone.
        const ssize_t n = ::pread(from, piece.data(), piece.size(), at);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return undo(os_text(errno));
        if (n == 0) break;
        if (!platform::write_all(fd.get(), std::string_view(piece.data(), static_cast<std::size_t>(n))))
            return undo(os_text(errno));
        at += n;
    }
    if (::fsync(fd.get()) != 0) return undo(os_text(errno));
    sync_folder(file.parent_path());
    return {};
}

tl::expected<void, ReadFailure> for_each_line(const fs::path& file, std::uint64_t from, const LineVisitor& each) {
    // O_NONBLOCK keeps the open from hanging on a FIFO that has no writer; the S_ISREG check below
    // then refuses it.
    const platform::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (fd.get() < 0) return tl::make_unexpected(ReadFailure{errno == ENOENT, os_text(errno)});
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return tl::make_unexpected(ReadFailure{false, os_text(errno)});
    if (!S_ISREG(st.st_mode)) return tl::make_unexpected(ReadFailure{false, "not a regular file"});
    std::string carry;  // the start of a line the last piece ended inside
    std::string piece(kPiece, '\0');
    std::uint64_t at = from;  // where the next piece starts
    for (;;) {
        const ssize_t n = ::pread(fd.get(), piece.data(), piece.size(), static_cast<off_t>(at));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return tl::make_unexpected(ReadFailure{false, os_text(errno)});
        if (n == 0) break;
        std::string_view text(piece.data(), static_cast<std::size_t>(n));
        std::uint64_t start = at;  // of what is left of `text`
        at += static_cast<std::uint64_t>(n);
        for (auto end = text.find('\n'); end != std::string_view::npos; end = text.find('\n')) {
            const std::uint64_t past = start + end + 1;
            bool more;
            // The view passed to `each` points into `piece` or `carry`, both of which are reused,
            // so a visitor must copy what it wants to keep.
            if (carry.empty()) {
                more = each(text.substr(0, end), past);
            } else {
                // A line split between pieces is joined here: "ab" carried over and "c\n" at the
                // head of the next piece give "abc".
                carry.append(text.substr(0, end));
                more = each(carry, past);
                carry.clear();
            }
            if (!more) return {};
            text.remove_prefix(end + 1);
            start = past;
        }
        carry.append(text);
    }
    // An unterminated tail is passed as well, with the end of the data read as its offset:
    // "ab\ncd" read from 0 gives ("ab", 3), then ("cd", 5).
    if (!carry.empty()) each(carry, at);
    return {};
}

std::int64_t now_unix_nanos() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace quintavo::history::journal
