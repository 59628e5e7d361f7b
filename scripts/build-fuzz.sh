#!/usr/bin/env bash
# Configures and builds the fuzz targets into build-fuzz/ with clang, libFuzzer and the address
# and undefined-behaviour sanitizers; build/ and its g++ build are not touched.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cmake -S "$here" -B "$here/build-fuzz" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16 \
  -DVELUMORA_FUZZ=ON -DVELUMORA_TESTS=OFF -DVELUMORA_BENCH=OFF "$@" >/dev/null
cmake --build "$here/build-fuzz" --target fuzz_targets
