#!/usr/bin/env bash
# Runs every fuzz target for the given number of seconds, one after the other, each on the given
# number of parallel jobs, starting from the committed seeds and the inputs earlier runs failed on
# (findings/); the inputs the runs find are kept in a scratch corpus in the build tree that the
# jobs of a target share (the committed folders are only read). Prints, per target, the
# executions, executions per second (in all and per job), the coverage reached and the most
# memory a job held. Fails when any job ends in a crash, a leak, a hang (an input taking over
# 10 s), running out of memory or a sanitizer report.
# With FUZZ_TOGETHER=1 the targets run side by side instead, sharing the jobs out among them.
# Usage: fuzz/run.sh <build dir> <seconds per target> [jobs]
set -euo pipefail
build=$(cd "$1" && pwd)
seconds=$2
jobs=${3:-1}
together=${FUZZ_TOGETHER:-0}
here=$(cd "$(dirname "$0")" && pwd)
targets=(server_fuzzer client_fuzzer pack_fuzzer)

mkdir -p "$build/logs" "$build/artifacts"
# A freed block waits in a quarantine of 16 MB, not the default 256 MB, before it is used again:
# far more than one input frees, and the job's memory stays small. Allocations and frees record
# two frames of their stacks, the allocator's entry and its caller, which need no unwinding
# (unwinding and storing even 8 frames cost a tenth of the time); fewer would hide leaks, which
# the leak checker reports only for allocations with a caller. Replaying a reported input on its
# own (build-fuzz/<target> <input>) under the defaults gives the stacks whole.
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:allocator_may_return_null=0:quarantine_size_mb=16:malloc_context_size=2
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

# Fuzzes one target on the given number of jobs and prints what it did.
fuzz_target() {
  local target=$1 jobs=$2
  echo "fuzz: $target for ${seconds}s on $jobs job(s)"
  local scratch logs args started ended failed executions coverage rss
  scratch="$build/corpus/$target"
  logs="$build/logs/$target"
  mkdir -p "$scratch"
  rm -rf "$logs"
  mkdir -p "$logs"
  args=(-max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=16384
    -len_control=10 -print_final_stats=1 -artifact_prefix="$build/artifacts/$target-"
    "$scratch" "$here/corpus/$target")
  # The inputs earlier runs failed on start the run too, as seeds.
  [ -d "$here/findings/$target" ] && args+=("$here/findings/$target")
  started=$(date +%s.%N)
  if [ "$jobs" -le 1 ]; then
    "$build/$target" "${args[@]}" >"$logs/fuzz-0.log" 2>&1 || true
  else
    # Each job writes fuzz-<n>.log into the folder it is started in; the jobs pick up each
    # other's finds from the shared scratch corpus as they go.
    (cd "$logs" && "$build/$target" -jobs="$jobs" -workers="$jobs" "${args[@]}" \
      >"$logs/driver.log" 2>&1) || true
  fi
  ended=$(date +%s.%N)
  # A job's report: a sanitizer or libFuzzer error, or an input written out as a crash, leak,
  # timeout or out-of-memory case.
  failed=$(grep -l -E '^==[0-9]+==ERROR|ERROR: libFuzzer|runtime error:|deadly signal|Test unit written' \
    "$logs"/fuzz-*.log 2>/dev/null || true)
  executions=$(cat "$logs"/fuzz-*.log | awk '/^stat::number_of_executed_units/ {n += $2} END {print n + 0}')
  coverage=$(cat "$logs"/fuzz-*.log | awk '/cov: [0-9]+/ {for (i = 1; i < NF; ++i) if ($i == "cov:" && $(i+1) > c) c = $(i+1)} END {print c + 0}')
  rss=$(cat "$logs"/fuzz-*.log | awk '/^stat::peak_rss_mb/ {if ($2 > r) r = $2} END {print r + 0}')
  awk -v n="$executions" -v c="$coverage" -v j="$jobs" -v a="$started" -v b="$ended" -v r="$rss" \
    'BEGIN {s = b - a; printf "fuzz: %s executions in %.0f s: %.0f a second, %.0f a second per job; cov %d; at most %d MB a job\n", n, s, n / s, n / s / j, c, r}'
  if [ -n "$failed" ]; then
    for log in $failed; do
      echo "fuzz: $target FAILED; the report ($log) ends with:" >&2
      tail -n 60 "$log" >&2
    done
    return 1
  fi
}

status=0
if [ "$together" = 1 ]; then
  # The targets side by side, the jobs shared out among them: the whole run takes the seconds
  # once, not once per target. Each target's report comes out in one piece, in order.
  each=$(( jobs / ${#targets[@]} > 0 ? jobs / ${#targets[@]} : 1 ))
  pids=()
  for target in "${targets[@]}"; do
    fuzz_target "$target" "$each" >"$build/logs/$target.report" 2>&1 &
    pids+=($!)
  done
  for k in "${!targets[@]}"; do
    wait "${pids[$k]}" || status=1
    cat "$build/logs/${targets[$k]}.report"
  done
else
  for target in "${targets[@]}"; do
    fuzz_target "$target" "$jobs" || status=1
  done
fi
exit $status
