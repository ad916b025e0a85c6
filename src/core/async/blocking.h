#pragma once
// Blocking work of the tasks (file access, SQLite, desktop calls) runs on
// threads of its own, so a slow disk, a save waiting for its file's lock or a
// write waiting out a busy database never holds up the runtime's workers.
// The hand-over is run_on's for a callable: the work is not abortable
// mid-call, an abort takes effect at the task's next await point, after the
// work is done.

#include <type_traits>
#include <utility>

#include <boost/asio/thread_pool.hpp>

#include "core/async/run_on.h"
#include "core/async/task.h"

namespace quintavo::async {

// The pool of blocking work.
boost::asio::thread_pool& blocking_pool();

template <class F>
async::Task<std::invoke_result_t<F&>> run_blocking(F fn) {
    return run_on(blocking_pool().get_executor(), std::move(fn));
}

}  // namespace quintavo::async
