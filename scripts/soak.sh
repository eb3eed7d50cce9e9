#!/usr/bin/env bash
# The soak, outside the default test run: builds kvda_soak and runs it for the given minutes
# (default 60), half of them at the rack's maximum rate (version 3, eight slots, divisor 48) and
# half with a version-2 rack (divisor 1920), each with random stream faults, checking every ring
# word against what the simulated rack sent and every gap against its markers. Exits non-zero
# if any word or statistic disagreed in either.
#   bash scripts/soak.sh [minutes] [seed]
#   KVDA_SOAK_BUILD   build directory (default build/soak)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
minutes=${1:-60}
seed=${2:-$(date +%s)}
dir=${KVDA_SOAK_BUILD:-build/soak}

. scripts/lib.sh
need_packages build-essential cmake googletest libgtest-dev libgmock-dev \
  $(cat scripts/packages.txt 2>/dev/null || true)

cmake -S "$root" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKVDA_BUILD_BENCH=OFF >/dev/null
cmake --build "$dir" -j "$(nproc)" --target kvda_soak
half=$(awk "BEGIN { print $minutes / 2 }")
status=0
"$dir/tests/soak/kvda_soak" --minutes "$half" --seed "$seed" --rack-version 3 || status=1
"$dir/tests/soak/kvda_soak" --minutes "$half" --seed "$seed" --rack-version 2 || status=1
exit $status
