#!/usr/bin/env bash
# Builds the libFuzzer targets with clang++ in build-fuzz and runs each for
# FUZZ_SECONDS seconds (60 by default) from its seed corpus
# fuzz/corpus/<target>. FUZZ_TARGETS="a b" runs only those. Inputs that
# reach new code go to build-fuzz/corpus/<target> (the seeds stay as they
# are); a finding is written to build-fuzz/findings/ and fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${FUZZ_SECONDS:-60}
build=${FUZZ_BUILD_DIR:-build-fuzz}
launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
cmake -S . -B "$build" -DQUIVANE_BUILD_FUZZ=ON -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo "${launcher[@]}" >/dev/null
cmake --build "$build" -j "${JOBS:-2}"
targets=${FUZZ_TARGETS:-$(cat "$build/fuzz_targets.txt")}
mkdir -p "$build/findings"
failed=()
for t in $targets; do
  mkdir -p "$build/corpus/$t"
  echo "== fuzz_$t: ${seconds} s" >&2
  if ! "$build/fuzz/fuzz_$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
      -max_len=4096 -print_final_stats=1 -artifact_prefix="$build/findings/$t-" \
      "$build/corpus/$t" "fuzz/corpus/$t" 2>"$build/fuzz_$t.log"; then
    tail -n 40 "$build/fuzz_$t.log" >&2
    failed+=("$t")
  else
    grep -E "^stat::(number_of_executed_units|peak_rss_mb|new_units_added)|^#[0-9]+.*DONE" \
      "$build/fuzz_$t.log" >&2 || true
  fi
done
if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzzing found faults in: ${failed[*]} (inputs in $build/findings/)" >&2
  exit 1
fi
