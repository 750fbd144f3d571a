#!/usr/bin/env bash
# Runs every test: installs what is missing, builds the native, sanitizer, 64-bit and 32-bit
# Windows presets, and runs each preset's tests (the Windows ones under wine64 on Xvfb; the
# 32-bit ones in a WoW64 prefix, with 32-bit Wine run by qemu's user-mode emulator).
set -euo pipefail
cd "$(dirname "$0")/.."
tools/install-deps.sh

jobs=$(nproc)
presets=(native native-asan win64 win32)
# The Windows builds under test trust the tests' own signing authority, and their update tests
# serve releases with the native build's test HTTP server.
thumbprint=$(tools/make-test-ca.sh build/test-ca)
windows_settings=(-DTRUSTED_PUBLISHER="$thumbprint"
                  -DHTTP_TEST_SERVER="$PWD/build/native/tests/support/http_test_server")
for preset in "${presets[@]}"; do
  echo "== build $preset"
  settings=()
  case $preset in win*) settings=("${windows_settings[@]}") ;; esac
  cmake --preset "$preset" "${settings[@]}" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
done

# ctest's exit status decides; its summary line gives the counts. A preset that failed without a
# failed test in its summary (no summary, no tests found) counts as one failure.
passed=0
failed=0
for preset in "${presets[@]}"; do
  echo "== test $preset"
  log=$(mktemp)
  status=0
  ctest --preset "$preset" -j "$jobs" 2>&1 | tee "$log" || status=$?
  summary=$(grep -E '^[0-9]+% tests passed, [0-9]+ tests? failed out of [0-9]+' "$log" | tail -1 \
            || true)
  rm -f "$log"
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
