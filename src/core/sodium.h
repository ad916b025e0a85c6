#pragma once
// libsodium's start-up, once for the process: call before its generator,
// hashes or signatures. Thread-safe; later calls only read the first result.
// A failure (the system has no random source at all) is logged once as
// "❌ Security: random generator unavailable".

#include <string>

namespace quintavo {

// True when libsodium is ready.
bool start_sodium();

// A fresh random UUID (version 4, RFC 4122 variant) from libsodium's
// generator, as 36 lower-case characters "xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx".
[[nodiscard]] std::string random_uuid();

}  // namespace quintavo
