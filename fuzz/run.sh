#!/usr/bin/env bash
# Runs every fuzz target for the given number of seconds, one after the other, starting from the
# committed seeds; the inputs each run finds are kept in a scratch corpus in the build tree (the
# committed corpus is only read). Fails when any run ends in a crash, a leak, a hang (an input
# taking over 10 s), running out of memory or a sanitizer report.
# Usage: fuzz/run.sh <build dir> <seconds per target>
set -euo pipefail
build=$1
seconds=$2
here=$(cd "$(dirname "$0")" && pwd)
targets=(server_fuzzer client_fuzzer pack_fuzzer)

mkdir -p "$build/logs" "$build/artifacts"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:allocator_may_return_null=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

status=0
for target in "${targets[@]}"; do
  scratch="$build/corpus/$target"
  mkdir -p "$scratch"
  log="$build/logs/$target.log"
  echo "fuzz: $target for ${seconds}s"
  if "$build/$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
      -max_len=16384 -len_control=10 -print_final_stats=1 \
      -artifact_prefix="$build/artifacts/$target-" \
      "$scratch" "$here/corpus/$target" >"$log" 2>&1; then
    grep -E '^#[0-9]+[[:space:]]+DONE' "$log" | tail -n 1 || true
    grep -E '^stat::number_of_executed_units' "$log" || true
  else
    echo "fuzz: $target FAILED; the report ($log) ends with:" >&2
    tail -n 60 "$log" >&2
    status=1
  fi
done
exit $status
