// The window search against real windows: a peer process opens GTK windows
// on an X server of the test's own; this process searches as a second start
// would and checks, on the server and through the peer's toolkit, that the
// window came to the front.

#include <algorithm>
#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

#include "platform/desktop_windows.h"
#include "platform/window_search.h"
#include "support/log_capture.h"
#include "support/temp_home.h"
#include "support/window_search_support.h"

// Last: Xlib's macros (None, Bool, Status) clash with the headers above.
#include <X11/Xlib.h>

namespace quintavo::platform {
namespace {

using namespace std::chrono_literals;
using quintavo::testing::ChildProcess;
using quintavo::testing::PrivateDisplay;

// The peer's windows as it reported them: title -> X id.
std::map<std::string, unsigned long> peer_windows(const ChildProcess& peer) {
    std::map<std::string, unsigned long> windows;
    for (const auto& line : peer.lines()) {
        if (line.rfind("window ", 0) != 0) continue;
        const auto space = line.find(' ', 7);
        windows[line.substr(space + 1)] = std::stoul(line.substr(7, space - 7));
    }
    return windows;
}

class DesktopSearch : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(display_.ok()) << display_.error();
        saved_display_ = std::getenv("DISPLAY") ? std::optional<std::string>(std::getenv("DISPLAY")) : std::nullopt;
        setenv("DISPLAY", display_.name().c_str(), 1);
        xlib_ = XOpenDisplay(display_.name().c_str());
        ASSERT_NE(xlib_, nullptr);
    }
    void TearDown() override {
        if (xlib_) XCloseDisplay(xlib_);
        if (saved_display_) setenv("DISPLAY", saved_display_->c_str(), 1);
        else unsetenv("DISPLAY");
    }

    std::unique_ptr<ChildProcess> start_peer(std::vector<std::string> args) {
        auto peer = std::make_unique<ChildProcess>(QUINTAVO_WINDOW_PEER, args,
                                                   std::map<std::string, std::string>{{"DISPLAY", display_.name()},
                                                                                      {"NO_AT_BRIDGE", "1"}});
        EXPECT_TRUE(peer->started());
        EXPECT_TRUE(peer->wait_for("ready", 20s)) << ::testing::PrintToString(peer->lines());
        return peer;
    }

    std::vector<std::string> search() {
        quintavo::testing::LogCapture log;
        search_and_activate_existing_window();
        return log.lines();
    }

    unsigned long focused() {
        Window focus = 0;
        int revert = 0;
        XGetInputFocus(xlib_, &focus, &revert);
        return focus;
    }

    // The topmost viewable window on the root.
    unsigned long topmost() {
        Window root = 0, parent = 0;
        Window* children = nullptr;
        unsigned int count = 0;
        XQueryTree(xlib_, DefaultRootWindow(xlib_), &root, &parent, &children, &count);
        unsigned long top = 0;
        for (unsigned int i = 0; i < count; ++i) {
            XWindowAttributes a{};
            if (XGetWindowAttributes(xlib_, children[i], &a) && a.map_state == IsViewable && !a.override_redirect)
                top = children[i];
        }
        if (children) XFree(children);
        return top;
    }

    PrivateDisplay display_;
    std::optional<std::string> saved_display_;
    Display* xlib_ = nullptr;
    testing::TempHome home_;
};

const std::string kSearching = "🔍 Searching for existing Quintavo window to bring to front...";
const std::string kLooking = "👀 Looking for windows containing: [\"Quintavo\", \"quintavo\", \"Quin\"]";
const std::string kNoMatch = "❌ No matching Quintavo window found to bring to front";

TEST_F(DesktopSearch, RaisesAndFocusesTheWindowBehindAnother) {
    auto peer = start_peer({"Quintavo", "Other window"});
    const auto windows = peer_windows(*peer);
    ASSERT_EQ(windows.size(), 2u);
    const auto target = windows.at("Quintavo");
    ASSERT_EQ(topmost(), windows.at("Other window"));
    ASSERT_TRUE(peer->wait_for("focus Other window", 5s));

    EXPECT_EQ(search(), (std::vector<std::string>{
                            kSearching,
                            kLooking,
                            "📋 Found window: 'Other window'",
                            "✅ Found matching window: 'Quintavo' (searching for 'Quintavo')",
                            "✅ Successfully brought window to front (attempt 1)",
                        }));
    EXPECT_TRUE(WINDOW_FOUND);
    EXPECT_EQ(topmost(), target);
    EXPECT_EQ(focused(), target);
    EXPECT_TRUE(peer->wait_for("focus Quintavo", 5s)) << ::testing::PrintToString(peer->lines());
}

TEST_F(DesktopSearch, RestoresAMinimisedWindowAndBringsItToFront) {
    auto peer = start_peer({"--minimise", "Quintavo — EURUSD", "Charts"});
    const auto target = peer_windows(*peer).at("Quintavo — EURUSD");
    platform::DesktopWindows desktop;
    ASSERT_TRUE(desktop.is_minimised(target));

    EXPECT_EQ(search(), (std::vector<std::string>{
                            kSearching,
                            kLooking,
                            "📋 Found window: 'Charts'",
                            "✅ Found matching window: 'Quintavo — EURUSD' (searching for 'Quintavo')",
                            "🔄 Restored minimized window",
                            "✅ Successfully brought window to front (attempt 1)",
                        }));
    EXPECT_FALSE(desktop.is_minimised(target));
    XWindowAttributes attributes{};
    ASSERT_TRUE(XGetWindowAttributes(xlib_, target, &attributes));
    EXPECT_EQ(attributes.map_state, IsViewable);
    EXPECT_EQ(topmost(), target);
    EXPECT_EQ(focused(), target);
    EXPECT_TRUE(peer->wait_for("restored Quintavo — EURUSD", 5s)) << ::testing::PrintToString(peer->lines());
    EXPECT_TRUE(peer->wait_for("focus Quintavo — EURUSD", 5s)) << ::testing::PrintToString(peer->lines());
}

TEST_F(DesktopSearch, OnlyOtherWindowsMeansNoMatchAndNothingMoves) {
    auto peer = start_peer({"Editor", "Terminal"});
    const auto windows = peer_windows(*peer);
    ASSERT_TRUE(peer->wait_for("focus Terminal", 5s));

    EXPECT_EQ(search(), (std::vector<std::string>{
                            kSearching,
                            kLooking,
                            "📋 Found window: 'Terminal'",
                            "📋 Found window: 'Editor'",
                            kNoMatch,
                        }));
    EXPECT_FALSE(WINDOW_FOUND);
    EXPECT_EQ(topmost(), windows.at("Terminal"));
    EXPECT_EQ(focused(), windows.at("Terminal"));
}

// A window can vanish between the listing and the calls; Xlib's default
// answer to that would end the searching process.
TEST_F(DesktopSearch, AWindowThatIsGoneIsReportedNotFatal) {
    auto peer = start_peer({"Quintavo"});
    const auto gone = peer_windows(*peer).at("Quintavo");
    peer.reset();
    platform::DesktopWindows desktop;
    for (int i = 0; i < 200 && !desktop.top_level_windows().empty(); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(desktop.top_level_windows().empty());

    EXPECT_EQ(desktop.title(gone), "");
    EXPECT_FALSE(desktop.is_minimised(gone));
    EXPECT_FALSE(desktop.raise(gone));
    EXPECT_FALSE(desktop.restore(gone));
    EXPECT_FALSE(desktop.activate(gone));
}

TEST_F(DesktopSearch, AnEmptyDesktopHasNoMatch) {
    EXPECT_EQ(search(), (std::vector<std::string>{kSearching, kLooking, kNoMatch}));
}

}  // namespace
}  // namespace quintavo::platform
