#!/usr/bin/env bash
# Checks that C++ sources are as clang-format (.clang-format) writes them.
#   scripts/format-check.sh          every tracked C++ source (CI: about a
#                                    second, and it covers whatever a change
#                                    touched)
#   scripts/format-check.sh BASE     only the sources changed since BASE
#                                    (e.g. main, before landing a branch)
# Prints each file that differs, with the diff, and fails if any does;
# `clang-format -i FILE` fixes one.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ $# -gt 0 ]; then
  mapfile -t files < <(git diff --name-only --diff-filter=ACMR "$1"...HEAD -- '*.cpp' '*.h')
else
  mapfile -t files < <(git ls-files -- '*.cpp' '*.h')
fi
failed=0
for file in "${files[@]}"; do
  [ -f "$file" ] || continue
  if ! out=$(clang-format --style=file "$file" | diff -u "$file" - ); then
    echo "== $file is not formatted:"
    echo "$out" | head -n 40
    failed=1
  fi
done
if [ $failed -ne 0 ]; then
  echo "format: run clang-format -i on the files above" >&2
  exit 1
fi
echo "format: ${#files[@]} file(s) checked" >&2
