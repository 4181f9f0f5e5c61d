#!/usr/bin/env bash
# Builds every libFuzzer target with clang and runs each for a few seconds from its seed
# corpus. A crash, leak or sanitizer report fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${FUZZ_SECONDS:-5}
shopt -s nullglob
targets=(fuzz/*_fuzz.cpp)
if [ ${#targets[@]} -eq 0 ]; then
  echo "no fuzz targets"
  exit 0
fi

mkdir -p build-fuzz
CC=clang-19 CXX=clang++-19 cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DGAME_FUZZ=ON > build-fuzz.configure.log 2>&1 || { cat build-fuzz.configure.log; exit 1; }
cmake --build build-fuzz -j "$(nproc)"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
root=$(pwd)
# One target's run; its outcome goes to a file, so that runs can go side by side.
run_target() {
  local name=$1
  local corpus="$work/$name"
  mkdir -p "$corpus"
  # fuzz/NAME_fuzz.cpp takes its seeds from fuzz/corpus/NAME/.
  for seeds in "fuzz/corpus/${name%_fuzz}" "fuzz/corpus/$name"; do
    if [ -d "$seeds" ]; then
      cp -r "$seeds/." "$corpus/"
    fi
  done
  if (cd "$work" && "$root/build-fuzz/fuzz/$name" -max_total_time="$seconds" -timeout=10 \
        -rss_limit_mb=2048 -print_final_stats=0 "$corpus" > "$work/$name.log" 2>&1); then
    echo ok > "$work/$name.status"
  else
    echo FAILED > "$work/$name.status"
  fi
}
# Each run keeps one core busy: as many side by side as there are cores.
running=0
for source in "${targets[@]}"; do
  run_target "$(basename "$source" .cpp)" &
  running=$((running + 1))
  if [ "$running" -ge "$(nproc)" ]; then
    wait -n || true
    running=$((running - 1))
  fi
done
wait
passed=0
failed=0
for source in "${targets[@]}"; do
  name=$(basename "$source" .cpp)
  if [ "$(cat "$work/$name.status" 2>/dev/null)" = ok ]; then
    echo "fuzz $name: ok"
    passed=$((passed + 1))
  else
    echo "fuzz $name: FAILED"
    tail -n 60 "$work/$name.log"
    failed=$((failed + 1))
  fi
done
echo "fuzz targets: $passed clean, $failed crashed"
[ $failed -eq 0 ]
