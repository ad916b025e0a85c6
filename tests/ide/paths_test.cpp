/*
 * Pins down the path rules that work on text alone, with no file made on disk. normalise_relative
 * turns either slash style into one relative form or gives an error, confine puts that form under
 * a root, and is_plain_name accepts a single component. relative_within goes the other way, from a
 * full path back to its part below a root, and path_to_string makes a path printable as UTF-8. The
 * inputs are tables, so a new spelling is one more entry.
 */
#include "core/paths.h"

#include <gtest/gtest.h>

namespace quintavo::paths {
namespace {

TEST(Confinement, RefusesEveryFormThatLeavesOrBypassesTheRoot) {
    // The last entry gives its length, 3, so the NUL and the "b" behind it belong to the text.
    // Without the length it would end at the NUL and read as "a", which is an accepted name.
    for (const std::string_view text : std::initializer_list<std::string_view>{
             "..", "../x", "..\\x", "strategies/../../x", "strategies\\..\\..\\x", "a/link/../../../x", "a/./../..",
             "/etc/passwd", "\\Windows", "C:\\Windows", "c:x", "C:/Windows", "\\\\server\\share\\x",
             "//server/share/x", "\\\\?\\C:\\x", "\\\\.\\device", std::string_view("a\0b", 3),
         }) {
        auto result = confine("/root/trading", text);
        EXPECT_FALSE(result) << text << " -> " << result.value_or("");
    }
}

// However a drive is spelt, it is refused as its normal form is: a file
// made as "./a:b.tdsl" could be neither opened nor removed as "a:b.tdsl".
TEST(Confinement, ADriveIsRefusedInEverySpelling) {
    // The drive often shows only after normalising: "x/../a:b" becomes "a:b" and "a/b/../../Z:"
    // becomes "Z:". A check of the first two characters of the raw text would let both through.
    for (const std::string_view text : {"a:b", "./a:b.tdsl", "x/../a:b", "./C:/Windows", ".\\c:x", "a/b/../../Z:"}) {
        auto result = normalise_relative(text);
        ASSERT_FALSE(result) << text << " -> " << *result;
        // The message quotes the text as it was given, not its normal form.
        EXPECT_EQ(result.error(), "Invalid path: " + std::string(text) + " is not a relative path");
    }
}

TEST(Confinement, AcceptedFormsAreNormalisedInTheText) {
    struct Case {
        std::string_view text;
        std::string_view normal;
    };
    for (const Case& c : {
             Case{"", ""},
             Case{".", ""},
             Case{"strategies", "strategies"},
             Case{"strategies/a.md", "strategies/a.md"},
             Case{"strategies\\a.md", "strategies/a.md"},
             Case{"strategies/../bots", "bots"},
             Case{"strategies\\..\\bots\\x.tdsl", "bots/x.tdsl"},
             Case{"a//b/./c/", "a/b/c"},
             Case{"a/b/..", "a"},
             Case{"a/..", ""},
             Case{"...", "..."},
             Case{"ab:c", "ab:c"},  // a colon past the second character is no drive
             Case{"a/link/../../x", "x"},  // resolved in the text, whatever "link" is
             Case{"./ab:c", "ab:c"},
             Case{"x/a:b", "x/a:b"},  // a colon in a later component names no drive
         }) {
        auto normal = normalise_relative(c.text);
        ASSERT_TRUE(normal) << c.text << ": " << normal.error();
        EXPECT_EQ(*normal, c.normal) << c.text;
        // Normalising twice changes nothing, so a stored normal form can be passed in again.
        EXPECT_EQ(normalise_relative(*normal), *normal) << "the normal form of " << c.text << " is accepted again";
        // An empty normal form means the root itself. It is compared with "/r", since "/r/" is a
        // different path to std::filesystem.
        EXPECT_EQ(*confine("/r", c.text), c.normal.empty() ? std::filesystem::path("/r") : std::filesystem::path("/r/" + std::string(c.normal)));
    }
}

TEST(PlainNames, OnlyOneComponentCounts) {
    for (const std::string_view good : {"b.md", "...", "a b", "ab:c"}) EXPECT_TRUE(is_plain_name(good)) << good;
    for (const std::string_view bad : {"", ".", "..", "sub/b.md", "..\\b.md", "C:b", "x:y", "/b"}) EXPECT_FALSE(is_plain_name(bad)) << bad;
}

TEST(RelativeWithin, RemovesWholeLeadingComponentsOnly) {
    EXPECT_EQ(relative_within("/w/trading/a/b.md", "/w/trading"), std::filesystem::path("a/b.md"));
    // The root itself gives an empty path, which is a result; nullopt means the path lies outside.
    EXPECT_EQ(relative_within("/w/trading", "/w/trading"), std::filesystem::path());
    EXPECT_EQ(relative_within("/w/trading/a", "/w/trading/"), std::filesystem::path("a"));
    // "/w/trading2" begins with the same characters as the root but is another component, so a
    // plain prefix test would be wrong here.
    EXPECT_EQ(relative_within("/w/trading2/a", "/w/trading"), std::nullopt);
    EXPECT_EQ(relative_within("/w", "/w/trading"), std::nullopt);
}

TEST(PathToString, ReplacesEachInvalidByte) {
    // The lone byte FE cannot occur in UTF-8 and becomes U+FFFD, written as the three bytes EF BF
    // BD.
    EXPECT_EQ(path_to_string(std::filesystem::path("/d/\xFE.md")), "/d/\xEF\xBF\xBD.md");
}

}  // namespace
}  // namespace quintavo::paths
