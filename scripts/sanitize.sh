#!/usr/bin/env bash
# The test suite under sanitizers, each in a build directory of its own:
#  - build-asan: every test under AddressSanitizer and UndefinedBehavior-
#    Sanitizer, leak checking on (the only suppressions, for third-party
#    libraries, are in scripts/lsan.supp);
#  - build-tsan: the programs that run threads of their own or share data
#    with one (blocking pool, libcurl thread, periodic tasks, logger, store,
#    a server on its own thread beside the test's) under ThreadSanitizer;
#    only those programs are built there (suppressions, for third-party
#    libraries only, in scripts/tsan.supp).
# The Debian package, browser and client-example tests drive the binary
# from outside and are left out; the Node and Python interoperability tests
# run (their npm step too), since they reach the server's framing and TLS. SANITIZE_RUNS="asan" or "tsan" picks one;
# JOBS sets the build's parallelism, TEST_JOBS how many tests run at once.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
jobs=${JOBS:-$(nproc)}
# The suite mostly waits on what it starts: two tests per core, as in
# `make test`.
test_jobs=${TEST_JOBS:-$(($(nproc) * 2))}
launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
# Programs whose targets were not built show up as <target>_NOT_BUILT.
skipped='^(browser_demo|browser_wss|client_examples|debian_package)$|_NOT_BUILT$'
threaded_programs=(quivane base_tests app_tests prefixqueue_tests store_tests server_tests)
# Their suites that run threads (a test case is named Suite.Case).
threaded_suites='^(TaskTest|RendezvousTest|SubscriberLocksTest|LogFileTest|PrefixQueueTest|PrefixQueueCrashTest|QueueTest|AuthGateTest|AuthEndToEndTest|AuthLimitsTest|LivenessTest|MessageSizeTest|RegistryTest|SlowSubscriberTest|LiveModeTest|PersistentModeTest|ThreadsTest|ResumeTest|TlsTest|ShutdownTest)\.|^http_(publish|events)$'

for run in ${SANITIZE_RUNS:-asan tsan}; do
  case $run in
    # UndefinedBehaviorSanitizer's null and alignment checks, on every
    # member access, cost GCC as much compile time as everything else in
    # this build together. AddressSanitizer already stops at a null
    # dereference, and the fuzz build (clang, every check) keeps alignment
    # on the code that reads outside bytes.
    asan) sanitizers=address,undefined; skip=null,alignment; targets=(all) ;;
    tsan) sanitizers=thread; skip=; targets=("${threaded_programs[@]}") ;;
    *) echo "unknown sanitizer run: $run" >&2; exit 2 ;;
  esac
  dir=build-$run
  # -O1 with line tables: the sanitizers find the same faults, and the build
  # costs less than at -O2.
  generator=()
  [ -f "$dir/CMakeCache.txt" ] || generator=(-G Ninja)
  cmake -S . -B "$dir" "${generator[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUIVANE_SANITIZE=$sanitizers -DQUIVANE_SANITIZE_SKIP="$skip" \
    -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" \
    "${launcher[@]}" >/dev/null
  cmake --build "$dir" -j "$jobs" --target "${targets[@]}"
  if [ "$run" = asan ]; then
    (cd "$dir" && ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 \
       LSAN_OPTIONS=suppressions=$root/scripts/lsan.supp:print_suppressions=0 \
       UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
       ctest --output-on-failure -j "$test_jobs" --timeout 900 -E "$skipped")
  else
    (cd "$dir" && TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:suppressions=$root/scripts/tsan.supp \
       ctest --output-on-failure -j "$test_jobs" --timeout 900 -R "$threaded_suites" -E "$skipped")
  fi
done
