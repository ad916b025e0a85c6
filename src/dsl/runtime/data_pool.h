#pragma once
// The data-parallel pool the runtime's work is shared on: oneTBB's, or, in
// the ThreadSanitizer build, a plain pool of our own threads (Debian's
// oneTBB is uninstrumented: TSan cannot see its hand-offs, so it would check
// none of the work handed over). Every call returns once all of its work has
// ended, and an exception of the work is thrown again to the caller. A
// thread that waits inside one of these calls works only on that call's
// work, never on another execution's. Private to the runtime's library.

#include <cstddef>
#include <functional>

namespace quintavo::runtime::pool {

// f(i) for every i below `count`, at most `threads` at once (0: the pool's
// own bound).
void run_each_index(std::size_t count, int threads, const std::function<void(std::size_t)>& f);

// f(begin, end) over pieces of [0, n) of at most `grain` indices.
void run_ranges(std::size_t n, std::size_t grain, const std::function<void(std::size_t, std::size_t)>& f);

// Starts piece(i) for every i below `count` on the pool and runs `main` here
// meanwhile; `main` gets a call that runs here the pieces no thread has taken
// yet, then waits for the ones other threads hold (so a caller that is done
// first shares the rest instead of idling). Returns once all have ended.
void run_beside(std::size_t count, const std::function<void(std::size_t)>& piece,
                const std::function<void(const std::function<void()>& wait)>& main);

}  // namespace quintavo::runtime::pool
