#include "platform/window_search.h"

#include <memory>
#include <string_view>
#include <thread>

#include <fmt/format.h>
#include <glib.h>

#include "core/log.h"
#include "core/utf8.h"
#include "platform/desktop_windows.h"

namespace quintavo::platform {

bool WINDOW_FOUND = false;

namespace {

// The title buffer holds 512 UTF-16 units, the last for the terminating NUL.
constexpr std::size_t kTitleUnits = 511;
constexpr char32_t kReplacement = 0xFFFD;
constexpr int kForegroundAttempts = 3;
constexpr std::chrono::milliseconds kRetryPause{100};

// Decodes one code point at `i`, advancing past it; a malformed sequence
// (its longest valid prefix) becomes one replacement character.
char32_t next_code_point(std::string_view text, std::size_t& i) {
    const utf8::Decoded d = utf8::decode(text, i);
    if (d.valid) {
        i += d.length;
        return d.code;
    }
    i += d.bad_length != 0 ? d.bad_length : text.size() - i;
    return kReplacement;
}

// The title as the 512-unit wide buffer would hold it, back in UTF-8: cut
// after 511 UTF-16 units, a pair cut in half read as a replacement.
std::string read_title(std::string_view raw) {
    std::string title;
    std::size_t units = 0;
    for (std::size_t i = 0; i < raw.size() && units < kTitleUnits;) {
        const char32_t cp = next_code_point(raw, i);
        const std::size_t width = cp > 0xFFFF ? 2 : 1;
        if (units + width > kTitleUnits) {
            utf8::append(title, kReplacement);
            break;
        }
        utf8::append(title, cp);
        units += width;
    }
    return title;
}

std::string lower(std::string_view text) {
    std::unique_ptr<gchar, decltype(&g_free)> down(g_utf8_strdown(text.data(), static_cast<gssize>(text.size())),
                                                    g_free);
    return down ? std::string(down.get()) : std::string(text);
}

std::string quoted_list(const std::vector<std::string>& terms) {
    std::string out = "[";
    for (std::size_t i = 0; i < terms.size(); ++i) out += fmt::format("{}\"{}\"", i ? ", " : "", terms[i]);
    return out + "]";
}

class DesktopWindowSystem : public WindowSystem {
public:
    void enumerate(const std::function<bool(Window)>& visit) override {
        for (auto window : desktop_.top_level_windows())
            if (!visit(window)) return;
    }
    std::string title(Window window) override { return desktop_.title(window); }
    void raise(Window window) override { desktop_.raise(window); }
    bool is_minimised(Window window) override { return desktop_.is_minimised(window); }
    void restore(Window window) override { desktop_.restore(window); }
    bool set_foreground(Window window) override { return desktop_.activate(window); }
    void sleep(std::chrono::milliseconds duration) override { std::this_thread::sleep_for(duration); }

private:
    platform::DesktopWindows desktop_;
};

}  // namespace

const std::vector<std::string>& window_search_terms() {
    static const std::vector<std::string> terms = {"Quintavo", "quintavo", "Quin"};
    return terms;
}

bool enum_window_proc(WindowSystem& system, WindowSystem::Window window, const std::vector<std::string>& terms) {
    const std::string title = read_title(system.title(window));
    if (title.empty()) return true;

    const std::string lower_title = lower(title);
    const std::string* matched = nullptr;
    for (const auto& term : terms) {
        if (lower_title.find(lower(term)) != std::string::npos) {
            matched = &term;
            break;
        }
    }
    if (!matched) {
        if (title.size() < 100) logf("📋 Found window: '{}'", title);
        return true;
    }

    logf("✅ Found matching window: '{}' (searching for '{}')", title, *matched);
    system.raise(window);
    if (system.is_minimised(window)) {
        system.restore(window);
        log_line("🔄 Restored minimized window");
    }
    for (int attempt = 1; attempt <= kForegroundAttempts; ++attempt) {
        if (system.set_foreground(window)) {
            logf("✅ Successfully brought window to front (attempt {})", attempt);
            WINDOW_FOUND = true;
            return false;
        }
        system.sleep(kRetryPause);
    }
    log_line("⚠️ Failed to bring window to front after 3 attempts");
    return false;
}

void search_and_activate_existing_window(WindowSystem& system) {
    const auto& terms = window_search_terms();
    log_line("🔍 Searching for existing Quintavo window to bring to front...");
    logf("👀 Looking for windows containing: {}", quoted_list(terms));
    WINDOW_FOUND = false;
    system.enumerate([&](WindowSystem::Window window) { return enum_window_proc(system, window, terms); });
    if (!WINDOW_FOUND) log_line("❌ No matching Quintavo window found to bring to front");
}

void search_and_activate_existing_window() {
    DesktopWindowSystem system;
    search_and_activate_existing_window(system);
}

}  // namespace quintavo::platform
