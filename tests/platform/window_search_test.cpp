// The window search over a table of windows: which window matches, what is
// printed, and what is done to the window.

#include "platform/window_search.h"

#include <gtest/gtest.h>

#include "support/log_capture.h"

namespace quintavo::platform {
namespace {

using namespace std::chrono_literals;

struct FakeWindow {
    std::string title;
    bool minimised = false;
    int foreground_failures = 0;  // set_foreground fails this many times first
};

class FakeWindows : public WindowSystem {
public:
    explicit FakeWindows(std::vector<FakeWindow> windows) : windows_(std::move(windows)) {}

    void enumerate(const std::function<bool(Window)>& visit) override {
        for (Window w = 0; w < windows_.size(); ++w)
            if (!visit(w)) return;
    }
    std::string title(Window w) override {
        calls.push_back("title " + std::to_string(w));
        return windows_[w].title;
    }
    void raise(Window w) override { calls.push_back("raise " + std::to_string(w)); }
    bool is_minimised(Window w) override { return windows_[w].minimised; }
    void restore(Window w) override {
        calls.push_back("restore " + std::to_string(w));
        windows_[w].minimised = false;
    }
    bool set_foreground(Window w) override {
        calls.push_back("foreground " + std::to_string(w));
        return windows_[w].foreground_failures-- <= 0;
    }
    void sleep(std::chrono::milliseconds d) override { calls.push_back("sleep " + std::to_string(d.count())); }

    std::vector<std::string> calls;

private:
    std::vector<FakeWindow> windows_;
};

std::vector<std::string> search(FakeWindows& windows) {
    quintavo::testing::LogCapture log;
    search_and_activate_existing_window(windows);
    return log.lines();
}

const std::string kSearching = "🔍 Searching for existing Quintavo window to bring to front...";
const std::string kLooking = "👀 Looking for windows containing: [\"Quintavo\", \"quintavo\", \"Quin\"]";
const std::string kNoMatch = "❌ No matching Quintavo window found to bring to front";

struct Case {
    std::string name;
    std::vector<FakeWindow> windows;
    std::vector<std::string> lines;  // after the two opening lines
    std::vector<std::string> calls;  // what was done to the windows, title reads included
    bool found;
};

void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

class WindowSearch : public ::testing::TestWithParam<Case> {};

TEST_P(WindowSearch, PrintsAndActsAsExpected) {
    const Case& c = GetParam();
    FakeWindows windows(c.windows);
    WINDOW_FOUND = !c.found;  // the search must set it itself
    std::vector<std::string> expected = {kSearching, kLooking};
    expected.insert(expected.end(), c.lines.begin(), c.lines.end());

    EXPECT_EQ(search(windows), expected);
    EXPECT_EQ(windows.calls, c.calls);
    EXPECT_EQ(WINDOW_FOUND, c.found);
}

const std::string k99(99, 'x');
const std::string k100(100, 'x');
std::string repeat(std::string_view s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

INSTANTIATE_TEST_SUITE_P(
    Table, WindowSearch,
    ::testing::Values(
        Case{"NoWindows", {}, {kNoMatch}, {}, false},
        Case{"CapitalsMatchAndTheFirstMatchingTermIsNamed",
             {{"Terminal"}, {"QUINTAVO — Trading"}},
             {"📋 Found window: 'Terminal'",
              "✅ Found matching window: 'QUINTAVO — Trading' (searching for 'Quintavo')",
              "✅ Successfully brought window to front (attempt 1)"},
             {"title 0", "title 1", "raise 1", "foreground 1"},
             true},
        Case{"OnlyTheShortTermMatches",
             {{"quinoa recipes"}},
             {"✅ Found matching window: 'quinoa recipes' (searching for 'Quin')",
              "✅ Successfully brought window to front (attempt 1)"},
             {"title 0", "raise 0", "foreground 0"},
             true},
        Case{"TheSearchStopsAtTheFirstMatch",
             {{"Quin one"}, {"Quintavo two"}},
             {"✅ Found matching window: 'Quin one' (searching for 'Quin')",
              "✅ Successfully brought window to front (attempt 1)"},
             {"title 0", "raise 0", "foreground 0"},
             true},
        Case{"UntitledWindowsAreSkippedSilently",
             {{""}, {"Editor"}},
             {"📋 Found window: 'Editor'", kNoMatch},
             {"title 0", "title 1"},
             false},
        Case{"TitlesOf100BytesOrMoreAreNotListed",
             {{k99}, {k100}, {repeat("é", 50)}, {repeat("é", 49) + "x"}},
             {"📋 Found window: '" + k99 + "'", "📋 Found window: '" + repeat("é", 49) + "x'", kNoMatch},
             {"title 0", "title 1", "title 2", "title 3"},
             false},
        Case{"AMinimisedWindowIsRestoredAfterTheRaise",
             {{"Quintavo", true}},
             {"✅ Found matching window: 'Quintavo' (searching for 'Quintavo')", "🔄 Restored minimized window",
              "✅ Successfully brought window to front (attempt 1)"},
             {"title 0", "raise 0", "restore 0", "foreground 0"},
             true},
        Case{"TheThirdAttemptCanSucceed",
             {{"Quintavo", false, 2}},
             {"✅ Found matching window: 'Quintavo' (searching for 'Quintavo')",
              "✅ Successfully brought window to front (attempt 3)"},
             {"title 0", "raise 0", "foreground 0", "sleep 100", "foreground 0", "sleep 100", "foreground 0"},
             true},
        Case{"ThreeFailuresEndTheSearchWithoutAMatchFound",
             {{"Quintavo", false, 3}, {"Quintavo again"}},
             {"✅ Found matching window: 'Quintavo' (searching for 'Quintavo')",
              "⚠️ Failed to bring window to front after 3 attempts", kNoMatch},
             {"title 0", "raise 0", "foreground 0", "sleep 100", "foreground 0", "sleep 100", "foreground 0",
              "sleep 100"},
             false},
        // The title is read through a 512-unit buffer: what lies past 511
        // UTF-16 units is never seen, and a pair cut in half is replaced.
        Case{"ATermPastTheTitleBufferIsNotSeen",
             {{std::string(511, 'a') + "Quintavo"}, {repeat("𝄞", 256) + "Quin"}},
             {kNoMatch},
             {"title 0", "title 1"},
             false},
        Case{"InvalidUtf8IsReplacedAndStillMatches",
             {{"\xff" "Quintavo"}},
             {"✅ Found matching window: '\xEF\xBF\xBD" "Quintavo' (searching for 'Quintavo')",
              "✅ Successfully brought window to front (attempt 1)"},
             {"title 0", "raise 0", "foreground 0"},
             true}),
    [](const ::testing::TestParamInfo<Case>& info) { return info.param.name; });

}  // namespace
}  // namespace quintavo::platform
