#include "core/paths.h"

#include <vector>

#include <fmt/format.h>

#include "core/utf8.h"

namespace quintavo::paths {
namespace fs = std::filesystem;
namespace {

bool is_separator(char c) { return c == '/' || c == '\\'; }

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool has_drive_prefix(std::string_view text) { return text.size() >= 2 && is_ascii_letter(text[0]) && text[1] == ':'; }

}  // namespace

tl::expected<std::string, std::string> normalise_relative(std::string_view relative) {
    if (relative.find('\0') != std::string_view::npos)
        return tl::make_unexpected(std::string("Invalid path: it contains a NUL character"));
    auto not_relative = [relative] {
        return tl::make_unexpected(fmt::format("Invalid path: {} is not a relative path", relative));
    };
    if (!relative.empty() && is_separator(relative.front())) return not_relative();
    std::vector<std::string_view> kept;
    std::size_t start = 0;
    while (start <= relative.size()) {
        std::size_t end = start;
        while (end < relative.size() && !is_separator(relative[end])) ++end;
        const std::string_view part = relative.substr(start, end - start);
        if (part == "..") {
            if (kept.empty())
                return tl::make_unexpected(fmt::format("Invalid path: {} leaves its root folder", relative));
            kept.pop_back();
        } else if (!part.empty() && part != ".") {
            kept.push_back(part);
        }
        start = end + 1;
    }
    std::string out;
    for (const auto part : kept) {
        if (!out.empty()) out += '/';
        out += part;
    }
    // Tested on the normal form, so that "./C:/x" and "x/../C:" are refused
    // as "C:/x" is, and an accepted path's normal form is accepted again.
    if (has_drive_prefix(out)) return not_relative();
    return out;
}

tl::expected<fs::path, std::string> confine(const fs::path& root, std::string_view relative) {
    auto normal = normalise_relative(relative);
    if (!normal) return tl::make_unexpected(normal.error());
    if (normal->empty()) return root;
    return root / *normal;
}

bool is_plain_name(std::string_view name) {
    if (name.empty() || name == "." || name == "..") return false;
    if (has_drive_prefix(name)) return false;
    for (const char c : name)
        if (is_separator(c) || c == '\0') return false;
    return true;
}

std::optional<fs::path> relative_within(const fs::path& path, const fs::path& root) {
    auto p = path.begin();
    for (auto r = root.begin(); r != root.end(); ++r) {
        // A trailing separator of the root shows up as an empty last component.
        if (r->empty() && std::next(r) == root.end()) break;
        if (p == path.end() || *p != *r) return std::nullopt;
        ++p;
    }
    fs::path out;
    for (; p != path.end(); ++p)
        if (!p->empty()) out /= *p;
    return out;
}

std::string path_to_string(const fs::path& path) { return utf8::lossy(path.native()); }

}  // namespace quintavo::paths
