#!/usr/bin/env bash
# The README's first command. On a fresh machine it installs what the build needs (Debian
# packages, with sudo when not root), builds the library, kvda and kvda-racksim (Release, without
# the tests and benchmarks, which it never runs) into build/demo, starts the simulated rack
# (kvda-racksim with its default rack) on 127.0.0.1, shows the rack with `kvda info`, records
# three seconds into /tmp/kvda-demo.h5 with a progress line, prints the summary and stops the
# simulator.
set -euo pipefail
cd "$(dirname "$0")/.."

. scripts/lib.sh
need_packages build-essential cmake pkg-config $(cat scripts/packages.txt 2>/dev/null || true)

build=build/demo
echo "== build the library, kvda and kvda-racksim into $build (Release)"
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DKVDA_BUILD_TESTS=OFF -DKVDA_BUILD_BENCH=OFF \
  >/dev/null
cmake --build "$build" -j "$(nproc)"
. "$build/kvda-programs.sh"  # KVDA and KVDA_RACKSIM: where the build put the two programs

out=/tmp/kvda-demo.h5
# Another user's recording from an earlier run cannot be replaced in /tmp: use a name of our own.
for f in "$out" "$out.part"; do
  if [ -e "$f" ] && [ ! -O "$f" ]; then out=/tmp/kvda-demo-$(id -un).h5; fi
done

echo "== start the simulated rack on 127.0.0.1"
log=$(mktemp)
"$KVDA_RACKSIM" --address 127.0.0.1 >"$log" 2>&1 &
sim=$!
trap 'kill "$sim" 2>/dev/null; wait "$sim" 2>/dev/null; rm -f "$log"' EXIT
for _ in $(seq 1 100); do  # at most 5 s
  grep -q listening "$log" && break
  if ! kill -0 "$sim" 2>/dev/null; then
    cat "$log" >&2
    echo "demo: the simulator did not start (is TCP port 3666 of 127.0.0.1 in use?)" >&2
    exit 1
  fi
  sleep 0.05
done

echo "== kvda info"
"$KVDA" info
echo
echo "== kvda record -o $out --seconds 3"
rm -f "$out"  # ours (see above): the recording of an earlier run
"$KVDA" record -o "$out" --seconds 3
echo
echo "== stop the simulated rack"
