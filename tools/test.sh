#!/usr/bin/env bash
# Runs every test: installs what is missing, builds the native, sanitizer, 64-bit and 32-bit
# Windows presets, and runs each preset's tests (the Windows ones under wine64 on Xvfb).
set -euo pipefail
cd "$(dirname "$0")/.."
tools/install-deps.sh

jobs=$(nproc)
presets=(native native-asan win64 win32)
# The Windows build under test trusts the tests' own signing authority.
thumbprint=$(tools/test-ca.sh build/test-ca)
for preset in "${presets[@]}"; do
  echo "== build $preset"
  settings=()
  [ "$preset" = win64 ] && settings=(-DTRUSTED_PUBLISHER="$thumbprint")
  cmake --preset "$preset" "${settings[@]}" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
done

passed=0
failed=0
for preset in "${presets[@]}"; do
  echo "== test $preset"
  log=$(mktemp)
  ctest --preset "$preset" -j "$jobs" 2>&1 | tee "$log" || true
  summary=$(grep -E '^[0-9]+% tests passed, [0-9]+ tests? failed out of [0-9]+' "$log" | tail -1)
  rm -f "$log"
  if [ -z "$summary" ]; then
    echo "no test summary from preset $preset"
    failed=$((failed + 1))
    continue
  fi
  total=$(sed -E 's/.* out of ([0-9]+).*/\1/' <<<"$summary")
  bad=$(sed -E 's/.*, ([0-9]+) tests? failed.*/\1/' <<<"$summary")
  passed=$((passed + total - bad))
  failed=$((failed + bad))
done

echo "tests: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
