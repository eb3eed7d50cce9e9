#!/usr/bin/env bash
# with-racksim.sh RACKSIM [simulator options] -- COMMAND...
# Starts the rack simulator on a free loopback address 127.0.x.y, runs COMMAND with that address
# in KVDA_TEST_ADDR, stops the simulator and exits with COMMAND's status.
set -u
racksim=$1
shift
opts=()
while [ $# -gt 0 ] && [ "$1" != "--" ]; do
  opts+=("$1")
  shift
done
[ $# -gt 0 ] && shift

log=$(mktemp)
pid=""
cleanup() {
  [ -n "$pid" ] && kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null
  rm -f "$log"
}
trap cleanup EXIT

for _ in $(seq 1 40); do
  addr="127.0.$((RANDOM % 200 + 30)).$((RANDOM % 250 + 2))"
  "$racksim" --address "$addr" "${opts[@]}" >"$log" 2>&1 &
  pid=$!
  for _ in $(seq 1 200); do  # at most 2 s for the simulator to come up
    kill -0 "$pid" 2>/dev/null || break
    grep -qi "listening" "$log" && break 2
    sleep 0.01
  done
  kill "$pid" 2>/dev/null
  wait "$pid" 2>/dev/null
  pid=""
done
if [ -z "$pid" ]; then
  echo "with-racksim: the simulator did not start:" >&2
  cat "$log" >&2
  exit 1
fi
KVDA_TEST_ADDR=$addr "$@"
status=$?
if [ $status -ne 0 ]; then
  echo "--- simulator log ($addr)" >&2
  cat "$log" >&2
fi
exit $status
