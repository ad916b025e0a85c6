# Shared by scripts/run and scripts/test: set up, then configure and build into build/.
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$root/build"
source "$root/scripts/stages.sh"

timed setup "$root/scripts/setup"

# Debian's rustc (with its wasm32 standard library) must be the `rustc` found
# on PATH, even where a newer toolchain without that target stands earlier.
mkdir -p "$build/toolchain-bin"
ln -sf /usr/bin/rustc "$build/toolchain-bin/rustc"
export PATH="$build/toolchain-bin:$PATH"

jobs="$(nproc)"
# Sources per unity translation unit (cmake/quintavo.cmake); 0 for none.
unity_batch="${QUINTAVO_UNITY_BATCH:-8}"
# Sourced: "$@" here is the calling script's arguments, which belong to the program.
# No debug info (-g0): nothing here prints a backtrace (a failing check
# names its own file and line), while line tables, repeated in every
# statically linked test binary, cost compile and link time on every run.
# The fuzz and ThreadSanitizer builds keep theirs: their reports print lines.
# Run where errexit does not reach (timed): the steps are chained.
main_build() {
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -g0 -DNDEBUG" \
    -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g0 -DNDEBUG" \
    -DQUINTAVO_UNITY_BATCH="$unity_batch" >/dev/null &&
    ninja -C "$build" -j "$jobs"
}
timed "main build" main_build
