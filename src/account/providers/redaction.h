#pragma once
// What of a provider's message may be written to the log: servers echo a
// request's parameters in their answers, so the credentials a request
// carried are masked wherever they stand.

#include "core/json.h"

namespace quintavo::providers {

// `value` with every member named "apiKey" or "signature", at any depth,
// replaced by "***".
[[nodiscard]] Json redact_credentials(const Json& value);

}  // namespace quintavo::providers
