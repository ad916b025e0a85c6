#include "core/async/blocking.h"

namespace quintavo::async {

boost::asio::thread_pool& blocking_pool() {
    // Never destroyed: a save still running at exit must not be joined from
    // a static destructor.
    static auto* pool = new boost::asio::thread_pool(4);
    return *pool;
}

}  // namespace quintavo::async
