#!/usr/bin/env bash
# Builds fuzz/agent_files_fuzz.cpp with clang's libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer, and runs it: run_agent_files_fuzz.sh [seconds]
# (default 60). Needs clang (apt-get install clang), ICU, OpenSSL and PCRE2.
set -euo pipefail
cd "$(dirname "$0")/.."
secs=${1:-60}
out=${FUZZ_OUT:-/tmp/orlith-fuzz}
mkdir -p "$out/corpus"
clang++ -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  -Iinclude fuzz/agent_files_fuzz.cpp src/core/*.cpp src/modules/orlith/recallbook/canonical.cpp \
  $(pkg-config --cflags --libs icu-uc icu-i18n libcrypto libpcre2-8) -o "$out/agent_files_fuzz"
# Seeds: small files in both writers' forms.
printf '[]' > "$out/corpus/empty_list"
printf '[\n  {\n    "id": "a",\n    "importance": 0.5,\n    "keywords": [\n      "x"\n    ]\n  }\n]' > "$out/corpus/list"
printf '{"a": [0.1, -2.5e-07, NaN], "b": [1e+16, Infinity], "a": [1.5]}' > "$out/corpus/vectors"
"$out/agent_files_fuzz" -max_total_time="$secs" -max_len=4096 -timeout=10 -rss_limit_mb=2048 \
  -print_final_stats=1 -artifact_prefix="$out/" "$out/corpus"
