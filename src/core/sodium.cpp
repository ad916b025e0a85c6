#include "core/sodium.h"

#include <sodium.h>

#include "core/log.h"

namespace quintavo {

bool start_sodium() {
    static const bool ready = [] {
        if (sodium_init() >= 0) return true;
        log_line("❌ Security: random generator unavailable");
        return false;
    }();
    return ready;
}

}  // namespace quintavo
