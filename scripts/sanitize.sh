#!/usr/bin/env bash
# The test suite under sanitizers, each in a build directory of its own:
#  - build-asan: every test under AddressSanitizer and UndefinedBehavior-
#    Sanitizer, leak checking on;
#  - build-tsan: the tests that run threads of their own (blocking pool,
#    libcurl thread, periodic tasks, logger, store, persistent delivery)
#    under ThreadSanitizer.
# The Debian package, browser and client-example tests drive the binary
# from outside and are left out. SANITIZE_RUNS="asan" or "tsan" picks one.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${JOBS:-$(nproc)}
launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
external='^(browser_node_packages|browser_demo|client_examples|debian_package)$'
threaded='^(TaskTest|RendezvousTest|QueueTest|PrefixQueue|SubscriberLocksTest|Auth|LogFileTest|PersistentModeTest)'

for run in ${SANITIZE_RUNS:-asan tsan}; do
  case $run in
    asan) sanitizers=address,undefined ;;
    tsan) sanitizers=thread ;;
    *) echo "unknown sanitizer run: $run" >&2; exit 2 ;;
  esac
  dir=build-$run
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUIVANE_SANITIZE=$sanitizers \
    "${launcher[@]}" >/dev/null
  cmake --build "$dir" -j "$jobs"
  if [ "$run" = asan ]; then
    (cd "$dir" && ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 \
       UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
       ctest --output-on-failure -j 2 --timeout 900 -E "$external")
  else
    (cd "$dir" && TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
       ctest --output-on-failure -j 2 --timeout 900 -E "$external" -R "$threaded")
  fi
done
