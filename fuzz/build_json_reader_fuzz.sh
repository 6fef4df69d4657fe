#!/usr/bin/env bash
# Builds the JSON reader fuzz target into build/fuzz/.
#   With clang:  build/fuzz/json_reader_fuzz (libFuzzer, ASan, UBSan)
#   Otherwise:   build/fuzz/json_reader_driver (GCC, ASan, UBSan, seeded mutations)
set -euo pipefail
cd "$(dirname "$0")/.."
mkdir -p build/fuzz
FLAGS=(-std=c++20 -O1 -g -fno-omit-frame-pointer -Iinclude)
SRCS=(src/core/json.cpp fuzz/json_reader_fuzz.cpp)
CLANG=${CLANGXX:-$(command -v clang++ || true)}
if [ -n "$CLANG" ]; then
  "$CLANG" "${FLAGS[@]}" -fsanitize=fuzzer,address,undefined "${SRCS[@]}" -o build/fuzz/json_reader_fuzz
  echo "built build/fuzz/json_reader_fuzz"
else
  g++ "${FLAGS[@]}" -fsanitize=address,undefined -fno-sanitize-recover=undefined \
    "${SRCS[@]}" fuzz/standalone_driver.cpp -o build/fuzz/json_reader_driver
  echo "clang++ not found; built build/fuzz/json_reader_driver (no coverage guidance)"
fi
