#!/usr/bin/env bash
# Builds the yamux frame fuzzer with clang and libFuzzer into build-fuzz/ (not part of CI's test
# run). Usage: fuzz/build-yamux-fuzz.sh && build-fuzz/yamux_frame_fuzz -max_total_time=300
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
out=${OUT:-$root/build-fuzz}
mkdir -p "$out/generated/base"
sed -e 's/@[A-Z_]*@//g' "$root/cmake/build_config.h.in" >"$out/generated/base/build_config.h"
clang++ -std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined \
  -DBOOST_ASIO_SEPARATE_COMPILATION -DBOOST_ASIO_NO_DEPRECATED -DBOOST_ASIO_DISABLE_STD_ALIGNED_ALLOC \
  -I"$root/src" -I"$root/tests" -I"$out/generated" \
  "$root/fuzz/yamux_frame_fuzz.cc" "$root"/src/vorn/mux/*.cc "$root/src/base/error.cc" \
  "$root/src/base/io_errors.cc" "$root/src/base/any_stream.cc" "$root/src/base/asio_impl.cc" \
  -lfmt -lssl -lcrypto -lpthread -o "$out/yamux_frame_fuzz"
