#!/usr/bin/env bash
# Checks a built Windows program: it imports only Windows' known DLLs (the C and C++ runtimes
# are linked in), which the loader always takes from the system folder, so no DLL planted beside
# the program can stand in for one; and its header asks for ASLR and a non-executable stack and
# heap.
# Usage: check_pe.sh PROGRAM.exe EXPECTED_FORMAT (pei-x86-64 or pei-i386)
set -euo pipefail
exe=$1
format=$2
header=$(objdump -p "$exe")
fail=0

grep -q "file format $format" <<<"$header" || { echo "FAIL: $exe is not $format"; fail=1; }

characteristics=$(awk '/^DllCharacteristics/ {found=1} found && /^[[:space:]]+[A-Z_]+$/ {print $1} /^SizeOfStackReserve/ {found=0}' <<<"$header")
for flag in DYNAMIC_BASE NX_COMPAT; do
  grep -qx "$flag" <<<"$characteristics" || { echo "FAIL: $exe lacks $flag"; fail=1; }
done

# The known DLLs of Windows 7 and later (HKLM\SYSTEM\CurrentControlSet\Control\Session
# Manager\KnownDLLs) that a program like this one might import.
known_dlls='^(kernel32|user32|gdi32|shell32|advapi32|ws2_32|msvcrt|ole32|oleaut32|shlwapi|comdlg32|imm32|rpcrt4|sechost|psapi)\.dll$'
imports=$(awk '/DLL Name:/ {print tolower($3)}' <<<"$header")
[ -n "$imports" ] || { echo "FAIL: no import table read from $exe"; fail=1; }
while read -r dll; do
  [ -z "$dll" ] && continue
  if grep -Eq "$known_dlls" <<<"$dll"; then
    echo "ok: imports $dll"
  else
    echo "FAIL: $exe imports $dll, which is not a known DLL of Windows"
    fail=1
  fi
done <<<"$imports"
echo "DllCharacteristics:" $characteristics
exit $fail
