#include "core/json.h"

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <iterator>
#include <optional>
#include <vector>

#include <fmt/format.h>

namespace quintavo {
namespace {

// Walks the text for the parser and counts what it has read, so that an
// error the builder finds has a position too.
struct CountingIterator {
    using iterator_category = std::input_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char*;
    using reference = const char&;

    const char* at = nullptr;
    std::size_t* read = nullptr;

    reference operator*() const { return *at; }
    CountingIterator& operator++() {
        ++at;
        ++*read;
        return *this;
    }
    CountingIterator operator++(int) {
        auto before = *this;
        ++*this;
        return before;
    }
    bool operator==(const CountingIterator& other) const { return at == other.at; }
};

// SAX consumer that builds a Json tree but appends object members directly to
// the ordered map's storage, so repeated keys survive.
class KeepingBuilder {
public:
    using number_integer_t = Json::number_integer_t;
    using number_unsigned_t = Json::number_unsigned_t;
    using number_float_t = Json::number_float_t;
    using string_t = Json::string_t;
    using binary_t = Json::binary_t;

    KeepingBuilder(Json& root, std::string_view text, const std::size_t& read)
        : root_(root), text_(text), read_(read) {}

    bool null() { return put(Json(nullptr)); }
    bool boolean(bool v) { return put(Json(v)); }
    bool number_integer(number_integer_t v) { return put(Json(v)); }
    bool number_unsigned(number_unsigned_t v) { return put(Json(v)); }
    bool number_float(number_float_t v, const string_t&) { return put(Json(v)); }
    bool string(string_t& v) { return put(Json(std::move(v))); }
    bool binary(binary_t& v) { return put(Json::binary(std::move(v))); }
    bool start_object(std::size_t) { return open(Json::object()); }
    bool start_array(std::size_t) { return open(Json::array()); }
    bool end_object() { stack_.pop_back(); return true; }
    bool end_array() { stack_.pop_back(); return true; }
    bool key(string_t& k) { key_ = std::move(k); return true; }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
        error_ = e.what();
        return false;
    }

    const std::string& error() const { return error_; }

private:
    Json* put(Json value) {
        if (stack_.empty()) {
            root_ = std::move(value);
            return &root_;
        }
        Json& parent = *stack_.back();
        if (parent.is_array()) {
            parent.get_ref<Json::array_t&>().push_back(std::move(value));
            return &parent.get_ref<Json::array_t&>().back();
        }
        // Bypass ordered_map's de-duplicating emplace: a repeated key becomes a
        // second member. Parent storage only grows after a child has closed, so
        // the pointers on the stack stay valid.
        auto& members = static_cast<std::vector<std::pair<const std::string, Json>>&>(
            parent.get_ref<Json::object_t&>());
        members.emplace_back(std::move(key_), std::move(value));
        return &members.back().second;
    }
    bool open(Json container) {
        if (stack_.size() == kMaxJsonDepth) {
            error_ = fmt::format("recursion limit exceeded at {}", position());
            return false;
        }
        stack_.push_back(put(std::move(container)));
        return true;
    }
    // Where the parser stands, as nlohmann counts it: the line, and the
    // column of the last character read.
    std::string position() const {
        const std::string_view seen = text_.substr(0, read_);
        const auto line_start = seen.rfind('\n');
        const std::size_t line = 1 + static_cast<std::size_t>(std::count(seen.begin(), seen.end(), '\n'));
        const std::size_t column = line_start == std::string_view::npos ? seen.size() : seen.size() - line_start - 1;
        return fmt::format("line {} column {}", line, column);
    }

    Json& root_;
    std::string_view text_;
    const std::size_t& read_;
    std::vector<Json*> stack_;
    std::string key_;
    std::string error_;
};

// nlohmann's messages read "[json.exception.parse_error.101] parse error at
// line 1, column 5: syntax error while parsing value - <reason>".
std::string tidy_parse_error(const std::string& what) {
    std::string_view text = what;
    if (auto p = text.find("] "); p != std::string_view::npos) text.remove_prefix(p + 2);
    unsigned line = 0, column = 0;
    if (std::sscanf(std::string(text).c_str(), "parse error at line %u, column %u", &line, &column) == 2) {
        std::string_view reason = text;
        if (auto p = reason.rfind(" - "); p != std::string_view::npos) reason.remove_prefix(p + 3);
        else if (auto q = reason.find(": "); q != std::string_view::npos) reason.remove_prefix(q + 2);
        return fmt::format("{} at line {} column {}", reason, line, column);
    }
    return std::string(text);
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The code unit of the "\uXXXX" escape at `at`, or -1.
int escaped_unit(std::string_view text, std::size_t at) {
    if (at + 6 > text.size() || text[at] != '\\' || text[at + 1] != 'u') return -1;
    int unit = 0;
    for (std::size_t i = at + 2; i < at + 6; ++i) {
        const int d = hex_digit(text[i]);
        if (d < 0) return -1;
        unit = unit * 16 + d;
    }
    return unit;
}

bool is_high_surrogate(int unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool is_low_surrogate(int unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// The text with each lone surrogate escape ("\ud83d" without its pair, as a
// page's JSON.stringify writes text cut inside an emoji) replaced by the
// escape of U+FFFD, of the same length, so positions in errors still hold;
// nullopt when there is none. Backslashes appear only inside strings, so a
// walk over the escapes sees every one.
std::optional<std::string> without_lone_surrogates(std::string_view text) {
    std::optional<std::string> out;
    for (std::size_t i = text.find('\\'); i != std::string_view::npos; i = text.find('\\', i)) {
        const int unit = escaped_unit(text, i);
        if (unit < 0) {
            i += 2;  // any other escape, "\\" included
            continue;
        }
        if (is_high_surrogate(unit) && is_low_surrogate(escaped_unit(text, i + 6))) {
            i += 12;
            continue;
        }
        if (is_high_surrogate(unit) || is_low_surrogate(unit)) {
            if (!out) out.emplace(text);
            out->replace(i, 6, "\\uFFFD");
        }
        i += 6;
    }
    return out;
}

}  // namespace

tl::expected<Json, std::string> parse_json(std::string_view text) {
    // nlohmann's reader takes a NUL byte for the end of the input, so a value
    // followed by one and more bytes would read as that value alone. JSON
    // holds no raw NUL anywhere (inside a string it is a control character).
    if (const auto nul = text.find('\0'); nul != std::string_view::npos)
        return tl::make_unexpected(fmt::format("unexpected NUL byte at offset {}", nul));
    const auto mended = without_lone_surrogates(text);
    if (mended) text = *mended;
    Json root;
    std::size_t read = 0;
    KeepingBuilder builder(root, text, read);
    const CountingIterator begin{text.data(), &read};
    const CountingIterator end{text.data() + text.size(), &read};
    const bool ok = Json::sax_parse(begin, end, &builder);
    if (!ok) return tl::make_unexpected(tidy_parse_error(builder.error()));
    return root;
}

namespace {

struct Scan {
    std::string_view text;
    std::size_t at = 0;

    void blanks() {
        while (at < text.size() && (text[at] == ' ' || text[at] == '\t' || text[at] == '\n' || text[at] == '\r')) ++at;
    }
    bool eat(char c) {
        blanks();
        if (at >= text.size() || text[at] != c) return false;
        ++at;
        return true;
    }
    // A string token with its quotes; empty when it does not end.
    std::string_view string_token() {
        const auto start = at;
        if (at >= text.size() || text[at] != '"') return {};
        for (++at; at < text.size(); ++at) {
            if (text[at] == '\\') ++at;
            else if (text[at] == '"') return text.substr(start, ++at - start);
        }
        return {};
    }
    // Any value, skipped: strings, nested brackets, scalars up to , } ].
    bool skip_value() {
        blanks();
        int depth = 0;
        while (at < text.size()) {
            const char c = text[at];
            if (c == '"') {
                if (string_token().empty()) return false;
                if (depth == 0) return true;
                continue;
            }
            if (c == '{' || c == '[') ++depth;
            if (c == '}' || c == ']') {
                if (depth == 0) return true;
                --depth;
            }
            if (c == ',' && depth == 0) return true;
            ++at;
        }
        return false;
    }
};

}  // namespace

std::optional<Json> salvage_member(std::string_view text, std::string_view key) {
    // The last member of the name wins, as in find_member, as far as the
    // text can be read.
    std::optional<Json> found;
    Scan s{text};
    if (!s.eat('{')) return found;
    for (;;) {
        s.blanks();
        const auto name = s.string_token();
        if (name.empty() || !s.eat(':')) return found;
        const auto decoded = parse_json(name);
        s.blanks();
        const auto value_at = s.at;
        if (!s.skip_value()) return found;
        if (decoded && decoded->is_string() && decoded->get<std::string>() == key) {
            auto value = parse_json(text.substr(value_at, s.at - value_at));
            if (value && (value->is_string() || value->is_number())) found = std::move(*value);
            else found.reset();
        }
        if (!s.eat(',')) return found;
    }
}

const Json* find_member(const Json& object, std::string_view key) {
    if (!object.is_object()) return nullptr;
    const Json* found = nullptr;
    for (const auto& [k, v] : object.items()) {
        if (k == key) found = &v;
    }
    return found;
}

}  // namespace quintavo
