#!/usr/bin/env bash
# Runs every fuzz target for the given number of seconds, one after the other, each on the given
# number of parallel jobs, starting from the committed seeds and the inputs earlier runs failed on
# (findings/); the inputs the runs find are kept in a scratch corpus in the build tree that the
# jobs of a target share (the committed folders are only read).
#
# A target's jobs run on two builds of it side by side, on the one scratch corpus, each job
# picking up the others' finds from it: FUZZ_ASAN_JOBS of them (a third, at least one, unless
# set; none when there is one job) under the address and undefined-behaviour sanitizers
# (<build dir>/<target>), the rest under the undefined-behaviour sanitizer alone
# (<build dir>/fast/<target>), which runs two to three times as fast. When the jobs end, the
# whole scratch corpus, the seeds and the findings are replayed once under the address
# sanitizer, so that every input a fast job kept is checked for memory faults and leaks too.
# Without a fast build every job runs under the address sanitizer.
#
# Prints, per target, the executions, executions per second (in all and per job, and per job of
# each build), the coverage reached (by the jobs and by the replay) and the most memory a job
# held. Fails when any job or the replay ends in a crash, a leak, a hang (an input taking over
# 10 s), running out of memory or a sanitizer report.
# With FUZZ_TOGETHER=1 the targets run side by side instead, sharing the jobs out among them.
# Usage: fuzz/run.sh <build dir> <seconds per target> [jobs]
set -euo pipefail
shopt -s nullglob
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

# The jobs of a target that run under the address sanitizer, of the given number in all.
asan_jobs() {
  local jobs=$1 target=$2 asan
  if [ ! -x "$build/fast/$target" ]; then
    echo "$jobs"
    return
  fi
  if [ -n "${FUZZ_ASAN_JOBS:-}" ]; then
    asan=$FUZZ_ASAN_JOBS
  elif [ "$jobs" -le 1 ]; then
    asan=0
  else
    asan=$(( (jobs + 2) / 3 ))
  fi
  echo $(( asan > jobs ? jobs : asan ))
}

# Sums up the logs given: executions, the coverage, the most memory a job held.
summary() {
  [ $# -gt 0 ] || { echo "0 0 0"; return; }
  awk '/^stat::number_of_executed_units/ {n += $2}
    /cov: [0-9]+/ {for (i = 1; i < NF; ++i) if ($i == "cov:" && $(i+1) > c) c = $(i+1)}
    /^stat::peak_rss_mb/ {if ($2 > r) r = $2}
    END {print n + 0, c + 0, r + 0}' "$@"
}

# A report in the logs given: a sanitizer or libFuzzer error, or an input written out as a
# crash, leak, timeout or out-of-memory case.
failed_logs() {
  grep -l -E '^==[0-9]+==ERROR|ERROR: libFuzzer|runtime error:|deadly signal|Test unit written' \
    "$@" 2>/dev/null || true
}

# The jobs (or, with FUZZ_TOGETHER=1, the targets' runs) this shell is waiting for: when the run
# is stopped, they are ended with it, by their ids.
pids=()
end_pids() {
  [ ${#pids[@]} -eq 0 ] || kill "${pids[@]}" 2>/dev/null || true
}
trap end_pids EXIT
trap 'exit 130' INT TERM

# Fuzzes one target on the given number of jobs and prints what it did.
fuzz_target() {
  local target=$1 jobs=$2
  local asan fast scratch logs seeds args started ended failed k log s
  local n_all c_all r_all n_fast c_fast r_fast n_asan c_asan r_asan n_replay c_replay r_replay
  asan=$(asan_jobs "$jobs" "$target")
  fast=$(( jobs - asan ))
  echo "fuzz: $target for ${seconds}s on $jobs job(s): $fast without, $asan with the address sanitizer"
  scratch="$build/corpus/$target"
  logs="$build/logs/$target"
  mkdir -p "$scratch"
  rm -rf "$logs"
  mkdir -p "$logs"
  seeds=("$here/corpus/$target")
  # The inputs earlier runs failed on start the run too, as seeds.
  [ -d "$here/findings/$target" ] && seeds+=("$here/findings/$target")
  args=(-max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=16384
    -len_control=10 -print_final_stats=1 -artifact_prefix="$build/artifacts/$target-"
    "$scratch" "${seeds[@]}")
  started=$(date +%s.%N)
  # Each job writes <build>-<n>.log; the jobs pick up each other's finds from the shared scratch
  # corpus (the first folder, which libFuzzer reads again as it goes).
  local jobpids=()
  for (( k = 0; k < fast; ++k )); do
    "$build/fast/$target" "${args[@]}" >"$logs/fast-$k.log" 2>&1 &
    jobpids+=($!)
  done
  for (( k = 0; k < asan; ++k )); do
    "$build/$target" "${args[@]}" >"$logs/asan-$k.log" 2>&1 &
    jobpids+=($!)
  done
  pids=("${jobpids[@]}")
  trap end_pids EXIT
  trap 'exit 130' INT TERM
  for k in "${jobpids[@]}"; do wait "$k" || true; done
  pids=()
  ended=$(date +%s.%N)
  # Every input kept, under the address sanitizer once: -runs=0 runs the folders' inputs and
  # stops; the jobs' limits hold, the length of an input is not cut.
  "$build/$target" -runs=0 -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$build/artifacts/$target-replay-" "$scratch" "${seeds[@]}" \
    >"$logs/replay.log" 2>&1 || echo "ERROR: libFuzzer replay ended with status $?" >>"$logs/replay.log"

  s=$(awk -v a="$started" -v b="$ended" 'BEGIN {print b - a}')
  read -r n_all c_all r_all < <(summary "$logs"/fast-*.log "$logs"/asan-*.log)
  read -r n_fast c_fast r_fast < <(summary "$logs"/fast-*.log)
  read -r n_asan c_asan r_asan < <(summary "$logs"/asan-*.log)
  read -r n_replay c_replay r_replay < <(summary "$logs/replay.log")
  awk -v n="$n_all" -v c="$c_all" -v j="$jobs" -v s="$s" -v r="$r_all" \
    'BEGIN {printf "fuzz: %s executions in %.0f s: %.0f a second, %.0f a second per job; cov %d; at most %d MB a job\n", n, s, n / s, n / s / j, c, r}'
  awk -v n="$n_fast" -v c="$c_fast" -v j="$fast" -v s="$s" -v r="$r_fast" -v name="without the address sanitizer" \
    'BEGIN {if (j > 0) printf "fuzz:   %s: %s executions, %.0f a second per job; cov %d; at most %d MB a job\n", name, n, n / s / j, c, r}'
  awk -v n="$n_asan" -v c="$c_asan" -v j="$asan" -v s="$s" -v r="$r_asan" -v name="with the address sanitizer" \
    'BEGIN {if (j > 0) printf "fuzz:   %s: %s executions, %.0f a second per job; cov %d; at most %d MB a job\n", name, n, n / s / j, c, r}'
  echo "fuzz:   the corpus replayed with the address sanitizer: $(ls "$scratch" | wc -l) inputs and the seeds; cov $c_replay; at most $r_replay MB"

  failed=$(failed_logs "$logs"/*.log)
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
  reports=()
  for target in "${targets[@]}"; do
    fuzz_target "$target" "$each" >"$build/logs/$target.report" 2>&1 &
    reports+=($!)
  done
  pids=("${reports[@]}")
  for k in "${!targets[@]}"; do
    wait "${reports[$k]}" || status=1
    cat "$build/logs/${targets[$k]}.report"
  done
  pids=()
else
  for target in "${targets[@]}"; do
    fuzz_target "$target" "$jobs" || status=1
  done
fi
exit $status
