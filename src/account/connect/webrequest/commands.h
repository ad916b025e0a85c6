#pragma once
// The web-request commands, registered into the dispatcher:
// initialize_rust_webrequest, rust_webrequest_make_request and the four
// acknowledging commands rust_webrequest_exchange_info,
// rust_webrequest_bulk_symbol_info, rust_webrequest_historical_data and
// rust_webrequest_process_pending.

#include <string_view>

#include "core/json.h"

namespace quintavo::command {
class Dispatcher;
}

namespace quintavo::connect {

void register_webrequest_commands(command::Dispatcher& dispatcher);

// A response body as the page receives it: the JSON value when the text is
// exactly one (white space around it allowed), otherwise the text itself.
[[nodiscard]] Json response_body_json(std::string_view body);

}  // namespace quintavo::connect
