#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test: the normal build,
# then the sanitizer build (AddressSanitizer + UndefinedBehaviorSanitizer).
set -uo pipefail
set -e
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

jobs=$(nproc)
# The end-to-end tests spend most of their time waiting on the client's time-outs and holds,
# not on the processor: two test jobs per core keep the cores busy (the suite holds at three).
test_jobs=$((jobs * 2))
status=0

run_build() {
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja "$@" > "$dir.configure.log" 2>&1 || { cat "$dir.configure.log"; return 1; }
  cmake --build "$dir" -j "$jobs"
}

mkdir -p build
echo "== normal build"
run_build build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DGAME_BENCH=ON
echo "== normal tests"
ctest --test-dir build -j "$test_jobs" --output-on-failure --timeout 600 2>&1 | tee build/ctest.log || status=1

mkdir -p build-sanitize
echo "== sanitizer build"
run_build build-sanitize -DCMAKE_BUILD_TYPE=Debug -DGAME_SANITIZE=ON
echo "== sanitizer tests"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build-sanitize -j "$test_jobs" --output-on-failure --timeout 600 2>&1 | tee build-sanitize/ctest.log || status=1

if [ -x scripts/fuzz.sh ]; then
  echo "== fuzzing"
  bash scripts/fuzz.sh || status=1
fi

# One closing line over both builds.
total=0
failed=0
for log in build/ctest.log build-sanitize/ctest.log; do
  line=$(grep -E 'tests passed, [0-9]+ tests failed out of [0-9]+' "$log" | tail -n 1 || true)
  if [ -z "$line" ]; then
    status=1
    continue
  fi
  failed=$((failed + $(echo "$line" | sed -E 's/.* ([0-9]+) tests failed out of ([0-9]+).*/\1/')))
  total=$((total + $(echo "$line" | sed -E 's/.* tests failed out of ([0-9]+).*/\1/')))
done
[ $failed -eq 0 ] || status=1
echo "$((total - failed)) passed, $failed failed"
exit $status
