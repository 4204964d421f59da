#!/usr/bin/env bash
# Builds the libFuzzer targets of the frame reader, the snappy decoder and the configuration
# loader with clang, outside the CMake build. Usage: fuzz/build.sh [out-dir]
# Then run e.g.: <out-dir>/msg_fuzz -max_total_time=120 <out-dir>/corpus-msg
# AddressSanitizer only, without debug information: clang 14 fails on coroutines compiled with
# UBSan or debug sections ("Cannot represent a difference across sections").
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
out="${1:-$root/build-fuzz}"
mkdir -p "$out/obj" "$out/generated/base"
jobs="${FUZZ_JOBS:-2}"

cxx="${CXX_FUZZ:-clang++}"
flags=(-std=c++20 -g0 -O1 -fno-omit-frame-pointer -fsanitize=fuzzer-no-link,address
       -DBOOST_ASIO_SEPARATE_COMPILATION -DBOOST_BEAST_SEPARATE_COMPILATION
       -DBOOST_ASIO_NO_DEPRECATED -DBOOST_ASIO_DISABLE_STD_ALIGNED_ALLOC
       -I"$root/src" -I"$root" -I"$out/generated")

# The generated build settings header, with empty values.
if [ ! -f "$out/generated/base/build_config.h" ]; then
  sed -e 's/@[A-Za-z_]*@//g' "$root/cmake/build_config.h.in" > "$out/generated/base/build_config.h"
fi

srcs=(
  src/base/asio_impl.cc src/base/error.cc src/base/io_errors.cc src/base/stream.cc
  src/base/strings.cc src/base/context.cc
  src/vorn/msg/msg.cc src/vorn/msg/json.cc src/vorn/msg/codec.cc src/vorn/msg/conn.cc
  src/vorn/crypto/compression.cc src/vorn/crypto/crypto.cc
  src/vorn/config/types.cc src/vorn/config/load.cc src/vorn/config/source.cc
)
# (config/log.cc is left out: clang 14 with libstdc++ 12 has no std::source_location.)
objs=()
pids=()
for s in "${srcs[@]}"; do
  o="$out/obj/$(echo "$s" | tr '/' '_').o"
  objs+=("$o")
  if [ ! -f "$o" ] || [ "$root/$s" -nt "$o" ]; then
    "$cxx" "${flags[@]}" -c "$root/$s" -o "$o" &
    pids+=($!)
    if [ "${#pids[@]}" -ge "$jobs" ]; then wait "${pids[0]}"; pids=("${pids[@]:1}"); fi
  fi
done
for p in "${pids[@]}"; do wait "$p"; done

libs=(-lsnappy -lssl -lcrypto -lfmt -pthread)
for t in msg_fuzz snappy_fuzz config_fuzz; do
  "$cxx" "${flags[@]}" -fsanitize=fuzzer "$root/fuzz/$t.cc" "${objs[@]}" "${libs[@]}" -o "$out/$t"
done
echo "built: $out/msg_fuzz $out/snappy_fuzz $out/config_fuzz"
