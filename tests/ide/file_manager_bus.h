#pragma once
// A session bus of the test's own (a private dbus-daemon) with a file manager
// on it: a service that owns org.freedesktop.FileManager1 and records the
// items each ShowItems call asks it to show.

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace quintavo::ide::testing {

class FileManagerBus {
public:
    // Null when dbus-daemon is not installed; the bus's files go in `folder`.
    static std::unique_ptr<FileManagerBus> start(const std::filesystem::path& folder);
    ~FileManagerBus();
    FileManagerBus(const FileManagerBus&) = delete;
    FileManagerBus& operator=(const FileManagerBus&) = delete;

    [[nodiscard]] const std::string& address() const;

    // The URIs of the ShowItems calls so far, once there are at least
    // `count` (or when `limit` has passed).
    std::vector<std::string> wait_for_items(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(10));

    struct State;

private:
    explicit FileManagerBus(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

}  // namespace quintavo::ide::testing
