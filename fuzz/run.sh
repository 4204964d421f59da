#!/usr/bin/env bash
# Runs each built fuzz target for a while from its seeds in fuzz/corpus/<target>/ (new inputs go
# to a scratch corpus in the build directory, so the committed seeds stay as they are).
# Usage: fuzz/run.sh [out-dir [seconds [target...]]]   (default: build-fuzz, 45, every target)
# Fails when a target crashes, leaks, hits a sanitizer report, times out on one input or runs
# out of memory; the input that did it is left in <out-dir>/artifacts/.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
out="${1:-$root/build-fuzz}"
seconds="${2:-45}"
shift 2 || shift $# || true
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  targets=(msg_fuzz snappy_fuzz config_fuzz yamux_frame_fuzz client_input_fuzz)
fi
export ASAN_OPTIONS=detect_leaks=1:allocator_may_return_null=1
mkdir -p "$out/artifacts"
failed=()
for t in "${targets[@]}"; do
  mkdir -p "$out/corpus/$t"
  log="$out/$t.log"
  echo "== $t: ${seconds}s"
  status=0
  "$out/$t" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$out/artifacts/$t-" "$out/corpus/$t" "$root/fuzz/corpus/$t" \
    >"$log" 2>&1 || status=$?
  grep -E '^(Done|stat::number_of_executed_units|stat::average_exec_per_sec|stat::peak_rss_mb)' "$log" || true
  if [ "$status" -ne 0 ]; then
    echo "$t FAILED (status $status); the end of its log:"
    tail -n 60 "$log"
    failed+=("$t")
  fi
done
if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzz targets failed: ${failed[*]}"
  exit 1
fi
echo "fuzz targets: ${#targets[@]} ran, none failed"
