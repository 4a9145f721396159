#!/usr/bin/env bash
# run-fuzz.sh BUILD_DIR TOTAL_SECONDS: runs every libFuzzer target of the
# `fuzz` build in BUILD_DIR for an equal share of TOTAL_SECONDS, and prints
# per target the seconds, executions (libFuzzer's final statistics) and the
# findings (crash, leak, timeout and out-of-memory inputs).  Exits 1 when any
# target found something or failed to run.
#
# Corpora: BUILD_DIR/fuzz-seeds/<target> is made afresh by make_fuzz_seeds;
# what a run discovers is kept in BUILD_DIR/fuzz-corpus/<target> and grows
# from run to run.  Findings go to BUILD_DIR/fuzz-findings/<run>/<target>/,
# logs to BUILD_DIR/fuzz-logs/<target>.log.
#
# Environment: FUZZ_TARGETS (default: all six), FUZZ_JOBS (targets run at
# once, default 1), FUZZ_RSS_MB (default 2048), FUZZ_MALLOC_MB (default 1024),
# FUZZ_FLAGS (more libFuzzer flags, e.g. -seed=1).
set -u
build=${1:?usage: run-fuzz.sh BUILD_DIR TOTAL_SECONDS}
total=${2:?usage: run-fuzz.sh BUILD_DIR TOTAL_SECONDS}
targets=(${FUZZ_TARGETS:-image_fuzzer block_hash_fuzzer hash_file_fuzzer key_fuzzer directory_fuzzer fragment_list_fuzzer})
jobs=${FUZZ_JOBS:-1}
rss=${FUZZ_RSS_MB:-2048}
malloc=${FUZZ_MALLOC_MB:-1024}
bin=$build/bin

per=$(( total / ${#targets[@]} ))
[ "$per" -ge 1 ] || per=1

rm -rf "$build/fuzz-seeds"
"$bin/make_fuzz_seeds" "$build/fuzz-seeds" >/dev/null || exit 1
run_id=$(date -u +%Y%m%dT%H%M%S)
mkdir -p "$build/fuzz-logs"

run_one() {
  local t=$1
  local corpus=$build/fuzz-corpus/$t findings=$build/fuzz-findings/$run_id/$t
  mkdir -p "$corpus" "$findings"
  # -close_fd_mask=3: the library's own messages on stdout/stderr are
  # dropped; sanitizer reports still reach the log.
  "$bin/$t" -max_total_time="$per" -rss_limit_mb="$rss" \
    -malloc_limit_mb="$malloc" -timeout=30 -close_fd_mask=3 \
    -print_final_stats=1 -artifact_prefix="$findings/" ${FUZZ_FLAGS:-} \
    "$corpus" "$build/fuzz-seeds/$t" >"$build/fuzz-logs/$t.log" 2>&1
  echo $? >"$build/fuzz-logs/$t.status"
}

running=0
for t in "${targets[@]}"; do
  if [ ! -x "$bin/$t" ]; then
    echo "run-fuzz: $bin/$t is missing (build the fuzz preset)" >&2
    exit 1
  fi
  run_one "$t" &
  running=$((running + 1))
  if [ "$running" -ge "$jobs" ]; then
    wait -n
    running=$((running - 1))
  fi
done
wait

failed=0
bad=0
printf '%-22s %8s %12s %9s\n' target seconds executions findings
for t in "${targets[@]}"; do
  log=$build/fuzz-logs/$t.log
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n1)
  [ -n "$execs" ] || execs=$(sed -n 's/^Done \([0-9]*\) runs.*/\1/p' "$log" | tail -n1)
  dir=$build/fuzz-findings/$run_id/$t
  found=$(find "$dir" -type f | wc -l)
  status=$(cat "$build/fuzz-logs/$t.status")
  printf '%-22s %8s %12s %9s\n' "$t" "$per" "${execs:-?}" "$found"
  if [ "$found" -gt 0 ] || [ "$status" -ne 0 ]; then
    failed=1
    bad=$((bad + 1))
    find "$dir" -type f -printf '  finding: %p\n'
    [ "$status" -ne 0 ] && echo "  exit status $status; log: $log"
  fi
  [ "$found" -gt 0 ] || rmdir "$dir" 2>/dev/null
done
rmdir "$build/fuzz-findings/$run_id" 2>/dev/null
echo "fuzz: $(( ${#targets[@]} - bad )) passed, $bad failed"
exit $failed
