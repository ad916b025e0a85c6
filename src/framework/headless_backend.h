#pragma once
// The backend without a window. Calls arrive either in-process (tests call
// `invoke`) or over a Unix domain socket, one JSON object per line:
//   -> {"id": 7, "cmd": "get_panel_sizes", "args": {}}
//   <- {"id": 7, "result": ...}   or   {"id": 7, "error": ...}
//   <- {"event": "...", "payload": ...}        (to every client)
// A caller of either kind counts as the program's own page in its main
// window. Socket calls are delivered on the thread that runs the loop.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "framework/backend.h"
#include "framework/invocation.h"

namespace quintavo::framework {

class HeadlessBackend : public Backend {
public:
    struct Options {
        std::optional<std::filesystem::path> ipc_path;
    };

    explicit HeadlessBackend(Options options = {});
    ~HeadlessBackend() override;

    tl::expected<void, std::string> create(AppCore& core, const AppContext& context) override;
    int run(const std::function<void()>& started) override;
    bool deliver_event(std::string_view event, const Json& payload) override;
    // Its callers count as the page of "main".
    bool deliver_event_to(std::string_view label, std::string_view event, const Json& payload) override;
    void exit(int code) override;

    // In-process call on the calling thread; `done` receives the answer on
    // whichever thread produces it.
    void invoke(std::string name, Json args, Reply::Deliver done);

    struct Outcome {
        bool ok = false;
        Json value;
    };
    // In-process call that blocks for its answer; empty after `timeout`.
    std::optional<Outcome> invoke_and_wait(std::string name, Json args,
                                           std::chrono::milliseconds timeout = std::chrono::seconds(30));

    // Sees every event, on the emitting thread.
    void on_event(std::function<void(std::string_view, const Json&)> listener);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace quintavo::framework
