#!/usr/bin/env bash
# Installs what the build needs (Debian packages), builds everything, checks formatting and runs
# every test: a normal build, then address+undefined sanitizers, then the thread sanitizer, then
# the extra stages in scripts/stages/ (Windows cross builds under Wine, fuzz smoke runs).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
jobs=$(nproc)

. scripts/lib.sh
need_packages build-essential cmake pkg-config clang-format googletest libgtest-dev libgmock-dev \
  libbenchmark-dev binutils $(cat scripts/packages.txt 2>/dev/null || true)

echo "== format check"
mapfile -t sources < <(git ls-files '*.c' '*.cc' '*.cpp' '*.h' '*.hpp')
clang-format --dry-run --Werror "${sources[@]}"

run_suite() {  # run_suite <build dir> <cmake args...>
  local dir=$1
  shift
  echo "== build $dir $*"
  # Line tables (-g1) are all that sanitizer reports and backtraces need; full debug information
  # nearly doubles the time of a build.
  cmake -S "$root" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" \
    -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
  echo "== test $dir"
  (cd "$dir" && ctest -j "$jobs" --output-on-failure --timeout 300)
}

run_suite build/ci
run_suite build/ci-asan -DKVDA_SANITIZE=ON -DKVDA_BUILD_BENCH=OFF
TSAN_OPTIONS="suppressions=$root/tests/tsan.supp halt_on_error=1" \
  run_suite build/ci-tsan -DKVDA_TSAN=ON -DKVDA_BUILD_BENCH=OFF

for stage in scripts/stages/*.sh; do
  [ -e "$stage" ] || continue
  echo "== stage $stage"
  bash "$stage"
done
echo "== all tests passed"
