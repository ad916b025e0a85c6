#include "ide/records.h"

#include <array>

namespace quintavo::ide {

std::string IDEError::text() const {
    switch (kind_) {
        case Kind::FileNotFound: return "File not found: " + payload_;
        case Kind::FileAlreadyOpen: return "File already open: " + payload_;
        case Kind::NoActiveFile: return "No active file";
        case Kind::IoError: return "IO error: " + payload_;
        case Kind::FileSystemError: return "File system error: " + payload_;
    }
    return {};
}

}  // namespace quintavo::ide

namespace quintavo::json {
namespace {

using ide::IDEOperation;

struct VariantInfo {
    std::string_view name;
    IDEOperation::Type type;
    bool has_content;
};

constexpr std::array<VariantInfo, 4> kVariants = {{
    {"OpenFile", IDEOperation::Type::OpenFile, false},
    {"UpdateContent", IDEOperation::Type::UpdateContent, true},
    {"CloseFile", IDEOperation::Type::CloseFile, false},
    {"SaveFile", IDEOperation::Type::SaveFile, false},
}};

constexpr std::string_view kExpected = "internally tagged enum IDEOperation";

Result<const VariantInfo*> variant_of(const Json& tag) {
    if (!tag.is_string()) return tl::make_unexpected(invalid_type(tag, "variant identifier"));
    const auto& name = tag.get_ref<const std::string&>();
    for (const auto& v : kVariants)
        if (v.name == name) return &v;
    std::vector<std::string_view> names;
    for (const auto& v : kVariants) names.push_back(v.name);
    return tl::make_unexpected(unknown_variant(name, names));
}

Result<std::string> text_field(const Json& object, std::string_view key) {
    const Json* member = find_member(object, key);
    if (!member) return tl::make_unexpected(missing_field(key));
    return Codec<std::string>::read(*member);
}

}  // namespace

Result<IDEOperation> Codec<IDEOperation>::read(const Json& value) {
    IDEOperation op;
    if (value.is_object()) {
        const Json* tag = find_member(value, "type");
        if (!tag) return tl::make_unexpected(missing_field("type"));
        auto variant = variant_of(*tag);
        if (!variant) return tl::make_unexpected(variant.error());
        op.type = (*variant)->type;
        auto path = text_field(value, "path");
        if (!path) return tl::make_unexpected(path.error());
        op.path = std::move(*path);
        if ((*variant)->has_content) {
            auto content = text_field(value, "content");
            if (!content) return tl::make_unexpected(content.error());
            op.content = std::move(*content);
        }
        return op;
    }
    if (!value.is_array()) return tl::make_unexpected(invalid_type(value, kExpected));
    if (value.empty()) return tl::make_unexpected(fmt::format("invalid length 0, expected {}", kExpected));
    auto variant = variant_of(value[0]);
    if (!variant) return tl::make_unexpected(variant.error());
    op.type = (*variant)->type;
    const std::size_t fields = (*variant)->has_content ? 2 : 1;
    if (value.size() - 1 < fields)
        return tl::make_unexpected(fmt::format("invalid length {}, expected struct variant IDEOperation::{} with {} {}",
                                               value.size() - 1, (*variant)->name, fields,
                                               fields == 1 ? "element" : "elements"));
    if (value.size() - 1 > fields)
        return tl::make_unexpected(fmt::format("invalid length {}, expected fewer elements in array", value.size()));
    auto path = Codec<std::string>::read(value[1]);
    if (!path) return tl::make_unexpected(path.error());
    op.path = std::move(*path);
    if (fields == 2) {
        auto content = Codec<std::string>::read(value[2]);
        if (!content) return tl::make_unexpected(content.error());
        op.content = std::move(*content);
    }
    return op;
}

}  // namespace quintavo::json
