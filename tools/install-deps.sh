#!/usr/bin/env bash
# Installs the Debian packages that building and testing need, where they are missing, and the
# zh_TW.UTF-8 locale that Wine needs to run programs with code page 950.
set -euo pipefail

packages=(
  cmake ninja-build g++ googletest
  g++-mingw-w64-x86-64-posix g++-mingw-w64-i686-posix binutils-mingw-w64
  wine wine64 xvfb xdotool x11-utils imagemagick fonts-arphic-ukai fonts-wine locales
  osslsigncode openssl nginx-light curl python3
)

missing=()
for package in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$package" 2>/dev/null || true)
  [ "$status" = "install ok installed" ] || missing+=("$package")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >/dev/null
fi

if ! locale -a 2>/dev/null | grep -qi '^zh_TW\.utf-\?8$'; then
  sed -i 's/^# *zh_TW.UTF-8/zh_TW.UTF-8/' /etc/locale.gen
  grep -q '^zh_TW.UTF-8' /etc/locale.gen || echo 'zh_TW.UTF-8 UTF-8' >> /etc/locale.gen
  locale-gen >/dev/null
fi
