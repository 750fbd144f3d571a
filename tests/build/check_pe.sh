#!/usr/bin/env bash
# Checks a built Windows program: it imports only Windows' known DLLs (the C and C++ runtimes
# are linked in), which the loader always takes from the system folder, so no DLL planted beside
# the program can stand in for one; and its header asks for ASLR and a non-executable stack and
# heap; it is shipped stripped: no debug section (.debug_*) and no symbol table; and its version
# resource gives the build's LAUNCHER_VERSION.
# Usage: check_pe.sh PROGRAM.exe EXPECTED_FORMAT (pei-x86-64 or pei-i386) EXPECTED_VERSION (a.b.c.d)
set -euo pipefail
exe=$1
format=$2
version=$3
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
# Section names longer than eight characters, as the debug sections' are, are kept in the string
# table that follows the symbol table: an unresolved "/<offset>" name counts as one of them.
sections=$(objdump -h "$exe" | awk '$1 ~ /^[0-9]+$/ {print $2}')
[ -n "$sections" ] || { echo "FAIL: no section table read from $exe"; fail=1; }
debug_sections=$(grep -E '^(\.debug|/[0-9]+$)' <<<"$sections" || true)
if [ -n "$debug_sections" ]; then
  echo "FAIL: $exe holds debug sections:" $debug_sections
  fail=1
fi

# The COFF file header, right after "PE\0\0" at the offset stored at 0x3C: PointerToSymbolTable at
# +12 and NumberOfSymbols at +16 of the signature are both 0 in a program without a symbol table.
u32() { od -An -t u4 -j "$1" -N 4 "$exe" | tr -d ' '; }
pe=$(u32 60)
symbols_at=$(u32 $((pe + 12)))
symbol_count=$(u32 $((pe + 16)))
if [ "$symbols_at" != 0 ] || [ "$symbol_count" != 0 ]; then
  echo "FAIL: $exe has a symbol table ($symbol_count symbols at offset $symbols_at)"
  fail=1
fi

# The version resource as windres writes it back out: "FILEVERSION a, b, c, d".
file_version=$(x86_64-w64-mingw32-windres -J coff -i "$exe" -O rc |
  awk '$1 == "FILEVERSION" {gsub(/[ ,]+/, "."); sub(/^\.?FILEVERSION\./, ""); print}')
if [ "$file_version" != "$version" ]; then
  echo "FAIL: $exe has the file version '$file_version', not $version"
  fail=1
fi

echo "DllCharacteristics:" $characteristics
echo "Version:" $file_version
echo "Sections:" $sections
exit $fail
