#!/usr/bin/env bash
# Fuzzes the reply stream (reply buffer + handler table) with libFuzzer for
# the given number of seconds (default 60) and prints the figures. New
# inputs that libFuzzer keeps stay in build-fuzz/corpus; copy the ones worth
# keeping (crashes once fixed) into tests/fuzz/corpus, which ctest replays.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
scripts/install-deps.sh
CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DKELVANTO_FUZZ=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build-fuzz --target reply_stream_fuzzer
mkdir -p build-fuzz/corpus build-fuzz/artifacts
cp -n tests/fuzz/corpus/* build-fuzz/corpus/ 2>/dev/null || true
log=build-fuzz/fuzz.log
set +e
build-fuzz/tests/fuzz/reply_stream_fuzzer build-fuzz/corpus -max_total_time="$seconds" -max_len=70000 \
  -rss_limit_mb=2048 -timeout=10 -print_final_stats=1 -artifact_prefix=build-fuzz/artifacts/ >"$log" 2>&1
status=$?
set -e
grep -E '^(stat::|#[0-9]+ +DONE)' "$log" || tail -n 20 "$log"
findings=$(find build-fuzz/artifacts -type f | wc -l)
echo "seconds: $seconds"
echo "corpus inputs: $(find build-fuzz/corpus -type f | wc -l)"
echo "findings (crash, leak, timeout, oom files): $findings"
[ "$status" -eq 0 ] && [ "$findings" -eq 0 ]
