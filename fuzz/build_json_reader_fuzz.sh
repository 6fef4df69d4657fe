#!/usr/bin/env bash
# Builds the fuzz targets (json_reader_fuzz, agent_files_fuzz, vpath_fuzz) into
# build/fuzz/fuzz/ with CMake (ORLITH_FUZZ=ON, ASan and UBSan on):
#   with clang:  libFuzzer binaries
#   otherwise:   GCC binaries with the seeded mutation driver (no coverage guidance)
# CLANGXX=/path/to/clang++ chooses the compiler; JOBS sets the parallelism.
set -euo pipefail
cd "$(dirname "$0")/.."
CLANG=${CLANGXX:-$(command -v clang++ || true)}
args=(-DORLITH_FUZZ=ON -DORLITH_SANITIZE=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo)
[ -n "$CLANG" ] && args+=(-DCMAKE_CXX_COMPILER="$CLANG" -DCMAKE_C_COMPILER="${CLANG%++}")
[ -n "${PYTHON:-}" ] && args+=(-DPython_EXECUTABLE="$PYTHON")
cmake -S . -B build/fuzz "${args[@]}" >/dev/null
cmake --build build/fuzz --target json_reader_fuzz agent_files_fuzz vpath_fuzz -j "${JOBS:-2}"
echo "built build/fuzz/fuzz/json_reader_fuzz, agent_files_fuzz and vpath_fuzz"
