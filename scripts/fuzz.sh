#!/usr/bin/env bash
# Builds the libFuzzer targets with clang++ in build-fuzz and runs each for
# FUZZ_SECONDS seconds (60 by default) from its seed corpus
# fuzz/corpus/<target>, JOBS (one per core) targets at a time. FUZZ_TARGETS="a b" runs
# only those. Inputs that reach new code go to build-fuzz/corpus/<target>
# (the seeds stay as they are); a finding is written to build-fuzz/findings/
# and fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${FUZZ_SECONDS:-60}
build=${FUZZ_BUILD_DIR:-build-fuzz}
launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
generator=()
[ -f "$build/CMakeCache.txt" ] || generator=(-G Ninja)
cmake -S . -B "$build" "${generator[@]}" -DQUIVANE_BUILD_FUZZ=ON -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo "${launcher[@]}" >/dev/null
cmake --build "$build" -j "${JOBS:-$(nproc)}"
targets=${FUZZ_TARGETS:-$(cat "$build/fuzz_targets.txt")}
mkdir -p "$build/findings"

# Runs one target and prints its summary (or, on a finding, its log's end)
# in one piece, so that targets running side by side do not interleave.
run_target() {
  local t=$1
  mkdir -p "$build/corpus/$t"
  if ! "$build/fuzz/fuzz_$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
      -max_len=4096 -print_final_stats=1 -artifact_prefix="$build/findings/$t-" \
      "$build/corpus/$t" "fuzz/corpus/$t" 2>"$build/fuzz_$t.log"; then
    { echo "== fuzz_$t: ${seconds} s, FAILED"; tail -n 40 "$build/fuzz_$t.log"; } >&2
    return 1
  fi
  { echo "== fuzz_$t: ${seconds} s"
    grep -E "^stat::(number_of_executed_units|peak_rss_mb|new_units_added)|^#[0-9]+.*DONE" \
      "$build/fuzz_$t.log" || true; } >&2
}

# JOBS targets at a time: each is one process on one core.
parallel=${JOBS:-$(nproc)}
declare -A running=()
failed=()
finish_one() {
  local pid
  wait -n -p pid "${!running[@]}" || failed+=("${running[$pid]}")
  unset "running[$pid]"
}
for t in $targets; do
  while [ ${#running[@]} -ge "$parallel" ]; do finish_one; done
  run_target "$t" &
  running[$!]=$t
done
while [ ${#running[@]} -gt 0 ]; do finish_one; done
if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzzing found faults in: ${failed[*]} (inputs in $build/findings/)" >&2
  exit 1
fi
