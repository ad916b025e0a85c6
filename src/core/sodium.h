#pragma once
// libsodium's start-up, once for the process: call before its generator,
// hashes or signatures. Thread-safe; later calls only read the first result.
// A failure (the system has no random source at all) is logged once as
// "❌ Security: random generator unavailable".

namespace quintavo {

// True when libsodium is ready.
bool start_sodium();

}  // namespace quintavo
