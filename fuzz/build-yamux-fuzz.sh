#!/usr/bin/env bash
# Builds only the yamux frame fuzzer (see fuzz/build.sh, which builds every target).
# Usage: fuzz/build-yamux-fuzz.sh && build-fuzz/yamux_frame_fuzz -max_total_time=300
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
exec "$root/fuzz/build.sh" "${OUT:-$root/build-fuzz}" yamux_frame_fuzz
