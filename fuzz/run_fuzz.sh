#!/usr/bin/env bash
# Builds the conversion fuzzer with clang into build-fuzz/ and runs it for SECONDS
# (default 60) on freshly written seeds plus the corpus kept from earlier runs.
# Inputs that crash are kept in build-fuzz/artifacts/; the status is libFuzzer's.
#   fuzz/run_fuzz.sh [SECONDS]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-60}
. "$root/scripts/deps.sh"
vorrel_require_packages "${VORREL_BUILD_PACKAGES[@]}" clang libclang-rt-dev

build="$root/build-fuzz"
CC=clang CXX=clang++ cmake -S "$root" -B "$build" -DVORREL_BUILD_FUZZ=ON \
  -DVORREL_BUILD_TESTS=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" --parallel "$(nproc)" --target conversion_fuzzer make_seed_corpus

rm -rf "$build/seeds"
"$build/fuzz/make_seed_corpus" "$build/seeds"
mkdir -p "$build/corpus" "$build/artifacts"

# Inputs stay small enough that one costs milliseconds; the memory cap catches a
# header whose claims the reader would believe.
log="$build/fuzz.log"
status=0
"$build/fuzz/conversion_fuzzer" -max_total_time="$seconds" -max_len=32768 -rss_limit_mb=1024 \
  -malloc_limit_mb=512 -timeout=10 -print_final_stats=1 -artifact_prefix="$build/artifacts/" \
  "$build/corpus" "$build/seeds" 2>"$log" || status=$?

grep -E 'corp:' "$log" | tail -n 1 || true
grep -E '^Done |^stat::|ERROR|SUMMARY|conversion_fuzzer:|Test unit written' "$log" || true
echo "corpus: $(find "$build/corpus" -type f | wc -l) files," \
  "$(du -sk "$build/corpus" | cut -f1) KiB; full log: $log"
exit $status
