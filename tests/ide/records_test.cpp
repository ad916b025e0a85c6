/*
 * Fixes the JSON and text forms that the editor's records have towards the page. It covers how an
 * IDEFile is written, the sentence for each kind of IDEError, and how an IDEOperation is read from
 * an object or an array. The expected texts are compared literally, so key order and the wording
 * of errors count as part of the format.
 */
#include "ide/records.h"

#include <gtest/gtest.h>

namespace quintavo::ide {
namespace {

TEST(IDEFileJson, KeysInOrderAndSizeInBytes) {
    // The content is é and x: two characters but three bytes, which is what the size of 3 stands
    // for. The negative time must come out unchanged.
    const IDEFile file{"strategies\\a.tdsl", "a.tdsl", "\xC3\xA9x", true, "tradingdsl", -5, 3};
    // Comparing the dumped text checks the order of the keys as well as their values.
    EXPECT_EQ(json::write(file).dump(),
              R"({"path":"strategies\\a.tdsl","name":"a.tdsl","content":"éx","is_dirty":true,)"
              R"("language":"tradingdsl","last_modified":-5,"size":3})");
}

TEST(IDEErrorText, EachKindHasItsText) {
    EXPECT_EQ(IDEError::file_not_found("a.md").text(), "File not found: a.md");
    EXPECT_EQ(IDEError::file_already_open("a.md").text(), "File already open: a.md");
    EXPECT_EQ(IDEError::no_active_file().text(), "No active file");
    EXPECT_EQ(IDEError::io_error("Permission denied").text(), "IO error: Permission denied");
    EXPECT_EQ(IDEError::file_system_error("Failed to read file: x").text(), "File system error: Failed to read file: x");
}

TEST(IDEOperationReading, ObjectsAndArraysWithTheirErrors) {
    struct Case {
        const char* json;
        std::string expected;  // "Type path content" or the error text
    };
    const char* variants = "expected one of `OpenFile`, `UpdateContent`, `CloseFile`, `SaveFile`";
    // In an object the keys may come in any order, unknown ones are ignored, and content is
    // dropped for types that do not use it. In an array the type comes first and the fields
    // follow. The two length errors count differently: ["OpenFile"] has length 0 because the type
    // is not counted, while ["CloseFile","a","b"] has length 3 because it is.
    const std::vector<Case> cases = {
        {R"({"path":"a.md","type":"CloseFile","extra":5})", "CloseFile a.md "},
        {R"({"type":"UpdateContent","path":"a.md","content":"x"})", "UpdateContent a.md x"},
        {R"({"type":"OpenFile","path":"a","content":"ignored"})", "OpenFile a "},
        {R"(["SaveFile","s.md"])", "SaveFile s.md "},
        {R"(["UpdateContent","u.md","c"])", "UpdateContent u.md c"},
        {R"({"type":"closefile","path":"a.md"})", std::string("unknown variant `closefile`, ") + variants},
        {R"({"type":"UpdateContent","path":"a.md"})", "missing field `content`"},
        {R"({"type":"OpenFile"})", "missing field `path`"},
        {R"({"path":"a.md"})", "missing field `type`"},
        {R"({"type":3,"path":"a.md"})", "invalid type: integer `3`, expected variant identifier"},
        {R"({"type":"OpenFile","path":7})", "invalid type: integer `7`, expected a string"},
        {R"("OpenFile")", R"(invalid type: string "OpenFile", expected internally tagged enum IDEOperation)"},
        {R"(["OpenFile"])", "invalid length 0, expected struct variant IDEOperation::OpenFile with 1 element"},
        {R"(["UpdateContent","u.md"])", "invalid length 1, expected struct variant IDEOperation::UpdateContent with 2 elements"},
        {R"(["CloseFile","a","b"])", "invalid length 3, expected fewer elements in array"},
    };
    for (const auto& c : cases) {
        auto op = json::read_text<IDEOperation>(c.json);
        std::string got = op ? std::string() : op.error();
        if (op) {
            // Indexed by the numeric value of the type, so the names must stay in the order of the
            // enum.
            constexpr const char* names[] = {"OpenFile", "UpdateContent", "CloseFile", "SaveFile"};
            // Empty content still leaves the space before it, hence expected texts such as
            // "CloseFile a.md ".
            got = std::string(names[static_cast<int>(op->type)]) + " " + op->path + " " + op->content;
        }
        EXPECT_EQ(got, c.expected) << c.json;
    }
    // One bad element fails the whole list.
    auto list = json::read_text<std::vector<IDEOperation>>(R"([{"type":"OpenFile","path":"a"},{"type":"Nope"}])");
    // The first element is valid, yet no partial list is returned; the error is that of the
    // second.
    ASSERT_FALSE(list);
    EXPECT_TRUE(list.error().starts_with("unknown variant `Nope`")) << list.error();
}

}  // namespace
}  // namespace quintavo::ide
