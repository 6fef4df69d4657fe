#!/usr/bin/env bash
# Builds the fuzz targets (fuzz/build_json_reader_fuzz.sh) and runs
# agent_files_fuzz: run_agent_files_fuzz.sh [seconds] (default 60). With clang
# it is libFuzzer (bounded by time); otherwise the seeded driver (bounded by runs).
set -euo pipefail
cd "$(dirname "$0")/.."
secs=${1:-60}
out=${FUZZ_OUT:-/tmp/orlith-fuzz}
mkdir -p "$out/corpus"
bash fuzz/build_json_reader_fuzz.sh
bin=build/fuzz/fuzz/agent_files_fuzz
# Seeds: small files in both writers' forms.
printf '[]' > "$out/corpus/empty_list"
printf '[\n  {\n    "id": "a",\n    "importance": 0.5,\n    "keywords": [\n      "x"\n    ]\n  }\n]' > "$out/corpus/list"
printf '{"a": [0.1, -2.5e-07, NaN], "b": [1e+16, Infinity], "a": [1.5]}' > "$out/corpus/vectors"
if command -v clang++ >/dev/null || [ -n "${CLANGXX:-}" ]; then
  "$bin" -max_total_time="$secs" -max_len=4096 -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$out/" "$out/corpus"
else
  "$bin" -runs=$((secs * 2000)) -seed=1 "$out"/corpus/*
fi
