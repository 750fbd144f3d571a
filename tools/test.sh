#!/usr/bin/env bash
# Runs every test: installs what is missing, builds the native, sanitizer, 64-bit and 32-bit
# Windows presets, and runs each preset's tests (the Windows ones under wine64 on Xvfb; the
# 32-bit ones in a WoW64 prefix, with 32-bit Wine run natively where the kernel runs 32-bit
# programs and by qemu's user-mode emulator where it cannot).
#
# Each preset's tests start as soon as it is built, while the next preset builds: most of their
# time is spent waiting on servers, time limits and Wine, not on the processor. The Windows
# presets' tests do not run at once, since both keep the processor busy (the 32-bit ones most,
# under the emulator). Each preset's output is kept in build/test-logs/ and shown at the end.
set -euo pipefail
cd "$(dirname "$0")/.."
tools/install-deps.sh

jobs=$(nproc)
presets=(native native-asan win64 win32)
logs=build/test-logs
mkdir -p "$logs"
# The Windows builds under test trust the tests' own signing authority, and their update tests
# serve releases with the native build's test HTTP server.
thumbprint=$(tools/make-test-ca.sh build/test-ca)
windows_settings=(-DTRUSTED_PUBLISHER="$thumbprint"
                  -DHTTP_TEST_SERVER="$PWD/build/native/tests/support/http_test_server")

build() {
  local preset=$1 settings=()
  echo "== build $preset"
  case $preset in win*) settings=("${windows_settings[@]}") ;; esac
  cmake --preset "$preset" "${settings[@]}" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
}

# Runs a preset's tests into its log and leaves ctest's exit status and the wall time in
# files beside it.
run_tests() {
  local preset=$1 started status=0
  started=$(date +%s)
  ctest --preset "$preset" -j "$jobs" >"$logs/$preset.log" 2>&1 || status=$?
  echo "$status" >"$logs/$preset.status"
  echo $(($(date +%s) - started)) >"$logs/$preset.seconds"
}

declare -A runs=()
# A build that fails ends the script; the tests already running go with it.
trap 'kill $(jobs -p) 2>/dev/null || true' EXIT
build native
run_tests native & runs[native]=$!
build native-asan
run_tests native-asan & runs[native-asan]=$!
build win64
run_tests win64 & runs[win64]=$!
build win32
wait "${runs[win64]}"
run_tests win32 & runs[win32]=$!

# ctest's exit status decides; its summary line gives the counts. A preset that failed without a
# failed test in its summary (no summary, no tests found) counts as one failure.
passed=0
failed=0
for preset in "${presets[@]}"; do
  # ctest's status is in the preset's files; win64's run was waited for already.
  wait "${runs[$preset]}" 2>/dev/null || true
  echo "== test $preset ($(cat "$logs/$preset.seconds") s)"
  cat "$logs/$preset.log"
  status=$(cat "$logs/$preset.status")
  summary=$(grep -E '^[0-9]+% tests passed, [0-9]+ tests? failed out of [0-9]+' \
              "$logs/$preset.log" | tail -1 || true)
  total=0
  bad=0
  if [ -n "$summary" ]; then
    total=$(sed -E 's/.* out of ([0-9]+).*/\1/' <<<"$summary")
    bad=$(sed -E 's/.*, ([0-9]+) tests? failed.*/\1/' <<<"$summary")
  fi
  passed=$((passed + total - bad))
  if [ "$status" -ne 0 ]; then
    echo "== preset $preset failed: ctest exited with status $status"
    [ "$bad" -gt 0 ] || bad=1
  elif [ -z "$summary" ] || [ "$bad" -ne 0 ]; then
    echo "== preset $preset failed: ctest exited with 0 but printed ${summary:-no summary}"
    [ "$bad" -gt 0 ] || bad=1
  fi
  failed=$((failed + bad))
done

# The failures once more at the very end, where a CI excerpt of the last lines shows them: each
# failed GoogleTest case with its assertion, each failed Python test with the error it ended
# with, and each failed suite of ctest.
for preset in "${presets[@]}"; do
  [ "$(cat "$logs/$preset.status")" -ne 0 ] || continue
  echo "== failures of $preset"
  grep -E -B6 '^\[  FAILED  \] [A-Za-z]' "$logs/$preset.log" | grep -v '^\[       OK \]' | tail -60 || true
  grep -E '^(FAIL|ERROR): test|^[A-Za-z_.]*(Error|Exception|Timeout)[A-Za-z]*: ' \
    "$logs/$preset.log" | tail -30 || true
  grep -E '\*\*\*(Failed|Timeout|Exception)' "$logs/$preset.log" || true
done

echo "tests: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
