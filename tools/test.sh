#!/usr/bin/env bash
# Runs every test: installs what is missing, builds the native, sanitizer, 64-bit and 32-bit
# Windows presets, and runs each preset's tests (the Windows ones under wine64 on Xvfb; the
# 32-bit ones in a WoW64 prefix, with 32-bit Wine run natively where the kernel runs 32-bit
# programs and by qemu's user-mode emulator where it cannot).
#
# The presets' tests run side by side, each preset's output kept in build/test-logs/ and shown
# as it ends: most of their time is spent waiting on Wine, servers and time limits, not on the
# processor. The native presets' tests start once they are built, while the Windows presets build.
set -euo pipefail
cd "$(dirname "$0")/.."
tools/install-deps.sh

jobs=$(nproc)
native_presets=(native native-asan)
windows_presets=(win64 win32)
# Tests of one preset that run at once: the Windows ones mostly wait on their programs.
declare -A test_jobs=([native]=$jobs [native-asan]=$jobs [win64]=$((jobs + 1))
                      [win32]=$((jobs + 1)))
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
  ctest --preset "$preset" -j "${test_jobs[$preset]}" >"$logs/$preset.log" 2>&1 || status=$?
  echo "$status" >"$logs/$preset.status"
  echo $(($(date +%s) - started)) >"$logs/$preset.seconds"
}

declare -A runs=()
# A build that fails ends the script; the tests already running go with it.
trap 'kill $(jobs -p) 2>/dev/null || true' EXIT
for preset in "${native_presets[@]}"; do build "$preset"; done
for preset in "${native_presets[@]}"; do run_tests "$preset" & runs[$preset]=$!; done
for preset in "${windows_presets[@]}"; do build "$preset"; done
for preset in "${windows_presets[@]}"; do run_tests "$preset" & runs[$preset]=$!; done

# ctest's exit status decides; its summary line gives the counts. A preset that failed without a
# failed test in its summary (no summary, no tests found) counts as one failure.
passed=0
failed=0
for preset in "${native_presets[@]}" "${windows_presets[@]}"; do
  wait "${runs[$preset]}"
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

echo "tests: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
