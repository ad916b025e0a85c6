#include "tester/csv_frame.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <optional>
#include <string>
#include <system_error>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <tbb/parallel_for.h>

#include "core/utf8.h"

namespace quintavo::tester {
namespace {

// Bytes a piece of the parallel read starts with (it then runs to the end
// of its last line).
constexpr std::size_t kPieceBytes = std::size_t{1} << 20;
// Longest field text quoted in an error message.
constexpr std::size_t kQuotedField = 40;

struct Piece {
    const char* begin = nullptr;
    const char* end = nullptr;
    std::size_t lines = 0;  // counted before the parse: the row slots it may fill
    std::size_t rows = 0;   // rows written, from its first slot on
    std::optional<utf8::Invalid> bad_text;  // offset within the piece
    // The first failure: the line within the piece (from 0) and the message.
    std::optional<std::pair<std::size_t, std::string>> error;
};

struct Row {
    std::int64_t timestamp = 0;
    double values[5] = {};
};

// The field text for a message: at most kQuotedField bytes, cut before a
// character rather than inside one.
std::string_view field_for_message(std::string_view field) {
    if (field.size() <= kQuotedField) return field;
    std::size_t cut = kQuotedField;
    while (cut > 0 && (static_cast<unsigned char>(field[cut]) & 0xC0) == 0x80) --cut;
    return field.substr(0, cut);
}

bool parse_number(const char* p, const char* e, std::int64_t& out) {
    if (p != e && *p == '+') {
        ++p;
        if (p != e && *p == '-') return false;
    }
    const auto r = std::from_chars(p, e, out);
    return r.ec == std::errc() && r.ptr == e;
}

bool parse_number(const char* p, const char* e, double& out) {
    if (p != e && *p == '+') {
        ++p;
        if (p != e && *p == '-') return false;
    }
    const auto r = std::from_chars(p, e, out, std::chars_format::general);
    return r.ec == std::errc() && r.ptr == e;
}

// Reads the field at `p` of the line ending at `e` into `out`; the field's
// end (a comma or `e`), or null with `error` set.
template <class T>
const char* read_field(const char* p, const char* e, T& out, std::size_t index, std::string& error) {
    constexpr std::string_view type = std::is_same_v<T, double> ? "f64" : "i64";
    if (p != e && *p == '"') {
        // The text between the quotes, "" taken as one quote.
        std::string text;
        const char* q = p + 1;
        for (;;) {
            if (q == e) {
                error = fmt::format("unterminated quoted field in field {}", index + 1);
                return nullptr;
            }
            if (*q == '"') {
                if (q + 1 != e && q[1] == '"') {
                    text += '"';
                    q += 2;
                    continue;
                }
                ++q;
                break;
            }
            text += *q++;
        }
        if (q != e && *q != ',') {
            const char* end = static_cast<const char*>(std::memchr(q, ',', static_cast<std::size_t>(e - q)));
            error = fmt::format("could not parse `{}` as {} in field {}",
                                field_for_message(std::string_view(p, static_cast<std::size_t>((end ? end : e) - p))),
                                type, index + 1);
            return nullptr;
        }
        if (text.empty()) {
            out = T{};
        } else if (!parse_number(text.data(), text.data() + text.size(), out)) {
            error = fmt::format("could not parse `{}` as {} in field {}", field_for_message(text), type, index + 1);
            return nullptr;
        }
        return q;
    }
    const char* end = static_cast<const char*>(std::memchr(p, ',', static_cast<std::size_t>(e - p)));
    if (!end) end = e;
    if (end == p) {
        out = T{};  // a null cell
        return end;
    }
    if (!parse_number(p, end, out)) {
        error = fmt::format("could not parse `{}` as {} in field {}",
                            field_for_message(std::string_view(p, static_cast<std::size_t>(end - p))), type, index + 1);
        return nullptr;
    }
    return end;
}

// One non-empty line into `row`; false with `error` set.
bool parse_line(const char* p, const char* e, Row& row, std::string& error) {
    for (std::size_t i = 0; i < 6; ++i) {
        const char* end = i == 0 ? read_field(p, e, row.timestamp, i, error) : read_field(p, e, row.values[i - 1], i, error);
        if (!end) return false;
        if (end == e && i < 5) {
            error = fmt::format("{} fields, expected at least 6", i + 1);
            return false;
        }
        p = end + 1;
    }
    return true;
}

std::size_t count_lines(const char* p, const char* e) {
    std::size_t lines = 0;
    while (p != e) {
        const char* nl = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(e - p)));
        ++lines;
        if (!nl) break;
        p = nl + 1;
    }
    return lines;
}

// Parses the piece's lines into the slots from `first` on.
void parse_piece(Piece& piece, FrameColumns& out, std::size_t first) {
    const char* p = piece.begin;
    std::size_t line = 0;
    std::size_t at = first;
    Row row;
    std::string error;
    while (p != piece.end) {
        const char* nl = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(piece.end - p)));
        const char* e = nl ? nl : piece.end;
        const char* next = nl ? nl + 1 : piece.end;
        if (e != p && e[-1] == '\r') --e;
        if (e != p) {
            if (!parse_line(p, e, row, error)) {
                piece.error.emplace(line, std::move(error));
                break;
            }
            out.timestamp[at] = row.timestamp;
            out.open[at] = row.values[0];
            out.high[at] = row.values[1];
            out.low[at] = row.values[2];
            out.close[at] = row.values[3];
            out.volume[at] = row.values[4];
            ++at;
        }
        ++line;
        p = next;
    }
    piece.rows = at - first;
}

std::vector<Piece> split(std::string_view bytes) {
    std::vector<Piece> pieces;
    const char* p = bytes.data();
    const char* end = bytes.data() + bytes.size();
    while (p != end) {
        const char* cut = end;
        if (static_cast<std::size_t>(end - p) > kPieceBytes) {
            const char* nl = static_cast<const char*>(std::memchr(p + kPieceBytes, '\n', static_cast<std::size_t>(end - p - kPieceBytes)));
            if (nl) cut = nl + 1;
        }
        pieces.push_back(Piece{p, cut});
        p = cut;
    }
    return pieces;
}

}  // namespace

tl::expected<CandleFrame, CsvReadError> read_csv_frame(std::string_view bytes) {
    // Pieces end just after a line feed, which no multi-byte sequence
    // contains, so checking them one by one finds the same first bad
    // sequence as checking the whole text.
    std::vector<Piece> pieces = split(bytes);
    tbb::parallel_for(std::size_t{0}, pieces.size(), [&](std::size_t i) {
        Piece& piece = pieces[i];
        piece.bad_text = utf8::first_invalid(std::string_view(piece.begin, static_cast<std::size_t>(piece.end - piece.begin)));
        if (!piece.bad_text) piece.lines = count_lines(piece.begin, piece.end);
    });
    for (const Piece& piece : pieces) {
        if (!piece.bad_text) continue;
        const std::size_t at = static_cast<std::size_t>(piece.begin - bytes.data()) + piece.bad_text->offset;
        if (piece.bad_text->length == 0)
            return tl::make_unexpected(CsvReadError{true, fmt::format("incomplete utf-8 byte sequence from index {}", at)});
        return tl::make_unexpected(CsvReadError{
            true, fmt::format("invalid utf-8 sequence of {} bytes from index {}", piece.bad_text->length, at)});
    }
    std::vector<std::size_t> first(pieces.size());
    std::size_t slots = 0;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        first[i] = slots;
        slots += pieces[i].lines;
    }

    FrameColumns columns;
    columns.resize(slots);
    tbb::parallel_for(std::size_t{0}, pieces.size(), [&](std::size_t i) { parse_piece(pieces[i], columns, first[i]); });

    for (std::size_t i = 0; i < pieces.size(); ++i) {
        if (!pieces[i].error) continue;
        const auto& [line, message] = *pieces[i].error;
        return tl::make_unexpected(CsvReadError{false, fmt::format("line {}: {}", first[i] + line + 1, message)});
    }

    // Empty lines left their slots unfilled: close the gaps, in order.
    std::size_t rows = 0;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        if (rows != first[i]) {
            const std::size_t n = pieces[i].rows;
            const std::size_t from = first[i];
            std::copy_n(columns.timestamp.begin() + from, n, columns.timestamp.begin() + rows);
            for (auto* c : {&columns.open, &columns.high, &columns.low, &columns.close, &columns.volume})
                std::copy_n(c->begin() + from, n, c->begin() + rows);
        }
        rows += pieces[i].rows;
    }
    if (rows != slots) columns.resize(rows);
    return CandleFrame(std::move(columns));
}

}  // namespace quintavo::tester
