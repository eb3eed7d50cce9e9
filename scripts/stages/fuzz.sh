#!/usr/bin/env bash
# CI stage: builds the libFuzzer targets with clang under the address and undefined-behaviour
# sanitizers and runs each one for a bounded time over its corpus in fuzz/corpus (the seeds and
# every input that ever found a fault). Any finding fails the stage; the run counts are printed.
#   KVDA_FUZZ_SECONDS   time per target (default 20)
#   KVDA_FUZZ_BUILD     build directory (default build/ci-fuzz)
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$(pwd)
. scripts/lib.sh
need_packages clang libclang-rt-14-dev

seconds=${KVDA_FUZZ_SECONDS:-20}
dir=${KVDA_FUZZ_BUILD:-build/ci-fuzz}
echo "== build $dir (clang, libFuzzer, address+undefined)"
CC=clang CXX=clang++ cmake -S "$root" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKVDA_FUZZ=ON \
  -DKVDA_SANITIZE=ON -DKVDA_BUILD_TESTS=OFF -DKVDA_BUILD_BENCH=OFF -DKVDA_BUILD_TOOLS=OFF \
  -DKVDA_BUILD_SIM=OFF >/dev/null
cmake --build "$dir" -j "$(nproc)" --target kvda_fuzzers

for target in v3_datagrams v2_stream control_reply serve_request block_message; do
  # New inputs of this run go to a scratch directory: the committed corpus only grows by hand.
  scratch=$(mktemp -d)
  log=$dir/fuzz_$target.log
  echo "== fuzz_$target for ${seconds}s"
  if ! "$dir/fuzz/fuzz_$target" -max_total_time="$seconds" -max_len=16384 -timeout=10 \
    -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$dir/fuzz_$target-" \
    "$scratch" "fuzz/corpus/$target" >"$log" 2>&1; then
    tail -n 60 "$log"
    echo "fuzz_$target found a fault; the input is $dir/fuzz_$target-*" >&2
    rm -rf "$scratch"
    exit 1
  fi
  rm -rf "$scratch"
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
  echo "fuzz_$target: $runs runs, no fault"
done
