#pragma once
// One command call from the page: name, arguments and the channel through
// which exactly one answer goes back.

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "core/json.h"
#include "framework/context.h"

namespace quintavo::framework {

class AppCore;
using AppHandle = std::shared_ptr<AppCore>;

// The reply channel of one call. Copies share it; the first answer wins and
// later ones are dropped. A call whose every copy is dropped unanswered gets
// an error, so the page never waits forever.
class Reply {
public:
    // ok=true: `value` is the result; ok=false: `value` is the error value.
    using Deliver = std::function<void(bool ok, Json value)>;

    Reply() = default;
    Reply(std::string command, Deliver deliver);

    void resolve(Json value) const;
    void reject(std::string error) const;
    [[nodiscard]] bool answered() const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

struct Invocation {
    std::string name;
    Json args = Json::object();
    Reply reply;
    AppHandle app;
    CallOrigin origin;
};

}  // namespace quintavo::framework
