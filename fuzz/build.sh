#!/usr/bin/env bash
# Builds the libFuzzer targets with clang, outside the CMake build (which uses g++):
#   msg_fuzz          frame reader and message decoder
#   snappy_fuzz       snappy framing decoder (and the writer's round trip)
#   config_fuzz       configuration loader
#   yamux_frame_fuzz  multiplexer session fed raw frames
#   client_input_fuzz account overview records, signed release statements, escaped and redacted
#                     text
# Usage: fuzz/build.sh [out-dir [target...]]   (default: build-fuzz, every target)
# Then run them with fuzz/run.sh, or one by hand:
#   <out-dir>/msg_fuzz -max_total_time=120 <scratch-dir> fuzz/corpus/msg_fuzz
# AddressSanitizer only, without debug information: clang 14 fails on coroutines compiled with
# UBSan or debug sections ("Cannot represent a difference across sections").
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
out="${1:-$root/build-fuzz}"
shift || true
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  targets=(msg_fuzz snappy_fuzz config_fuzz yamux_frame_fuzz client_input_fuzz)
fi
mkdir -p "$out/obj" "$out/generated/base"
jobs="${FUZZ_JOBS:-2}"

cxx="${CXX_FUZZ:-clang++}"
flags=(-std=c++20 -g0 -O1 -fno-omit-frame-pointer -fsanitize=fuzzer-no-link,address
       -DBOOST_ASIO_SEPARATE_COMPILATION -DBOOST_BEAST_SEPARATE_COMPILATION
       -DBOOST_ASIO_NO_DEPRECATED -DBOOST_ASIO_DISABLE_STD_ALIGNED_ALLOC
       -I"$root/src" -I"$root" -I"$root/tests" -I"$out/generated")

# The generated build settings header, with empty values.
if [ ! -f "$out/generated/base/build_config.h" ]; then
  sed -e 's/@[A-Za-z_]*@//g' "$root/cmake/build_config.h.in" > "$out/generated/base/build_config.h"
fi

# The sources each target links (config/log.cc is left out: clang 14 with libstdc++ 12 has no
# std::source_location).
base_srcs=(src/base/asio_impl.cc src/base/error.cc src/base/io_errors.cc src/base/stream.cc
           src/base/strings.cc src/base/context.cc src/base/any_stream.cc)
msg_srcs=(src/vorn/msg/msg.cc src/vorn/msg/json.cc src/vorn/msg/codec.cc src/vorn/msg/conn.cc)
sources_of() {
  case $1 in
    msg_fuzz) echo "${base_srcs[*]} ${msg_srcs[*]}" ;;
    snappy_fuzz) echo "${base_srcs[*]} src/vorn/crypto/compression.cc src/vorn/crypto/crypto.cc" ;;
    config_fuzz)
      echo "${base_srcs[*]} ${msg_srcs[*]} src/vorn/config/types.cc src/vorn/config/load.cc" \
           "src/vorn/config/source.cc" ;;
    yamux_frame_fuzz)
      echo "${base_srcs[*]} src/vorn/mux/config.cc src/vorn/mux/const.cc src/vorn/mux/session.cc" \
           "src/vorn/mux/stream.cc" ;;
    client_input_fuzz)
      echo "${base_srcs[*]} src/base/json_fields.cc src/core/api/records.cc" \
           "src/cli/release_statement.cc" ;;
    *) echo "unknown fuzz target: $1" >&2; return 1 ;;
  esac
}

obj_of() { echo "$out/obj/$(echo "$1" | tr '/' '_').o"; }

# Compile every source the chosen targets need once, $jobs at a time; a source is compiled
# again when it, or any header of ours, is newer than its object.
declare -A need=()
for t in "${targets[@]}"; do
  for s in $(sources_of "$t"); do need[$s]=1; done
done
newest_header=$(find "$root/src" "$root/tests/vorn/mux" -name '*.h' -printf '%T@\n' | sort -n | tail -1)
pids=()
failed=0
for s in "${!need[@]}"; do
  o=$(obj_of "$s")
  if [ -f "$o" ] && [ ! "$root/$s" -nt "$o" ] &&
     [ "$(stat -c %Y "$o")" -ge "${newest_header%.*}" ]; then
    continue
  fi
  "$cxx" "${flags[@]}" -c "$root/$s" -o "$o" &
  pids+=($!)
  if [ "${#pids[@]}" -ge "$jobs" ]; then
    wait "${pids[0]}" || failed=1
    pids=("${pids[@]:1}")
  fi
done
for p in "${pids[@]}"; do wait "$p" || failed=1; done
if [ "$failed" -ne 0 ]; then echo "fuzz/build.sh: compilation failed" >&2; exit 1; fi

libs=(-lsnappy -lssl -lcrypto -lfmt -pthread)
for t in "${targets[@]}"; do
  objs=()
  for s in $(sources_of "$t"); do objs+=("$(obj_of "$s")"); done
  "$cxx" "${flags[@]}" -fsanitize=fuzzer "$root/fuzz/$t.cc" "${objs[@]}" "${libs[@]}" -o "$out/$t"
  echo "built: $out/$t"
done
