#include "account/providers/redaction.h"

namespace quintavo::providers {

Json redact_credentials(const Json& value) {
    if (value.is_object()) {
        Json out = Json::object();
        for (const auto& [key, member] : value.items())
            out[key] = key == "apiKey" || key == "signature" ? Json("***") : redact_credentials(member);
        return out;
    }
    if (value.is_array()) {
        Json out = Json::array();
        for (const auto& element : value) out.push_back(redact_credentials(element));
        return out;
    }
    return value;
}

}  // namespace quintavo::providers
