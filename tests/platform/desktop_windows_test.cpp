#include "platform/desktop_windows.h"

#include <gtest/gtest.h>

namespace quintavo::platform {
namespace {

TEST(DesktopWindows, WithoutADisplayEnumeratesNothingAndEveryCallFails) {
    DesktopWindows desktop(std::string(":999999"));
    EXPECT_FALSE(desktop.connected());
    EXPECT_TRUE(desktop.top_level_windows().empty());
    EXPECT_EQ(desktop.title(1), "");
    EXPECT_FALSE(desktop.is_minimised(1));
    EXPECT_FALSE(desktop.restore(1));
    EXPECT_FALSE(desktop.raise(1));
    EXPECT_FALSE(desktop.activate(1));
}

}  // namespace
}  // namespace quintavo::platform
