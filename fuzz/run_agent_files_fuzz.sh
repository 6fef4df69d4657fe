#!/usr/bin/env bash
# Builds the fuzz targets (fuzz/build_json_reader_fuzz.sh) and runs
# agent_files_fuzz: run_agent_files_fuzz.sh [seconds] (default 60). With clang
# it is libFuzzer (bounded by time; new inputs go to $FUZZ_OUT/corpus);
# otherwise the seeded driver (bounded by time too). Seeds: fuzz/corpus/agent_files.
set -euo pipefail
cd "$(dirname "$0")/.."
secs=${1:-60}
out=${FUZZ_OUT:-/tmp/orlith-fuzz}
mkdir -p "$out/corpus"
bash fuzz/build_json_reader_fuzz.sh
bin=build/fuzz/fuzz/agent_files_fuzz
if command -v clang++ >/dev/null || [ -n "${CLANGXX:-}" ]; then
  "$bin" -max_total_time="$secs" -max_len=4096 -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$out/" "$out/corpus" fuzz/corpus/agent_files
else
  "$bin" -runs=$((secs * 100000)) -max_total_time="$secs" -seed=1 fuzz/corpus/agent_files
fi
