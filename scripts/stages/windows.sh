#!/usr/bin/env bash
# Cross-builds the 64-bit and 32-bit Windows DLLs with mingw-w64 and runs their tests under Wine
# against the Linux-native simulator.
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$(pwd)
jobs=$(nproc)
. scripts/lib.sh

if ! dpkg --print-foreign-architectures | grep -qx i386; then
  [ "$(id -u)" -eq 0 ] && dpkg --add-architecture i386 || sudo dpkg --add-architecture i386
  rm -f /var/lib/apt/periodic/update-success-stamp
fi
need_packages g++-mingw-w64-x86-64-posix g++-mingw-w64-i686-posix wine wine64 wine32:i386

racksim=$root/build/ci/sim/kvda-racksim
if [ ! -x "$racksim" ]; then
  cmake -S "$root" -B build/ci -DKVDA_BUILD_TESTS=OFF -DKVDA_BUILD_BENCH=OFF >/dev/null
  cmake --build build/ci -j "$jobs" --target kvda-racksim
fi

for arch in x86_64 i686; do
  dir=build/win-$arch
  echo "== build $dir"
  cmake -S "$root" -B "$dir" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-$arch.cmake" \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKVDA_RACKSIM="$racksim" >/dev/null
  cmake --build "$dir" -j "$jobs"
  echo "== test $dir (Wine)"
  export WINEPREFIX=$root/$dir/wineprefix WINEDEBUG=-all
  # One persistent server for all the test processes (a running one is fine too), then the
  # prefix, made once per build directory.
  wineserver -p 2>/dev/null || true
  wineboot -i >/dev/null 2>&1 || true
  status=0
  (cd "$dir" && ctest -j "$jobs" --output-on-failure --timeout 300) || status=$?
  wineserver -k || true
  [ $status -eq 0 ] || exit $status
done
