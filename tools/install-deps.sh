#!/usr/bin/env bash
# Installs what building and testing need, where it is missing, and checks it on every run:
#   * Debian packages for the builds, Wine, the X tools and the servers;
#   * the zh_TW.UTF-8 locale, from which Wine takes code page 950;
#   * 32-bit Wine (wine32:i386) with qemu's user-mode emulator from bookworm-backports, which
#     runs its 32-bit Linux code on kernels that cannot (binfmt_misc; redone on every run, since
#     the registration does not survive a reboot).
set -euo pipefail

packages=(
  cmake ninja-build g++ googletest
  g++-mingw-w64-x86-64-posix g++-mingw-w64-i686-posix binutils-mingw-w64
  wine wine64 xvfb xdotool x11-utils imagemagick fonts-arphic-ukai fonts-wine locales
  osslsigncode openssl libssl-dev nginx-light varnish curl python3
)
backports_list=/etc/apt/sources.list.d/bookworm-backports.sources
qemu=/usr/bin/qemu-i386
binfmt=/proc/sys/fs/binfmt_misc
binfmt_entry=$binfmt/qemu-i386
binfmt_stamp=/run/calvenor-qemu-i386.registered
# 32-bit x86 ELF executables and shared objects (the kernel matches the header through the mask).
i386_magic='\x7fELF\x01\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\x03\x00'
i386_mask='\xff\xff\xff\xff\xff\xfe\xfe\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff'

installed() {
  [ "$(dpkg-query -W -f='${Status}' "$1" 2>/dev/null || true)" = "install ok installed" ]
}

updated=no
apt_update() {
  if [ "$updated" = no ]; then
    apt-get update -qq
    updated=yes
  fi
}

apt_install() {
  echo "Installing: $*"
  apt_update
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "$@" >/dev/null
}

missing=()
for package in "${packages[@]}"; do
  installed "$package" || missing+=("$package")
done
[ ${#missing[@]} -eq 0 ] || apt_install "${missing[@]}"

if ! locale -a 2>/dev/null | grep -qi '^zh_TW\.utf-\?8$'; then
  sed -i 's/^# *zh_TW.UTF-8/zh_TW.UTF-8/' /etc/locale.gen
  grep -q '^zh_TW.UTF-8' /etc/locale.gen || echo 'zh_TW.UTF-8 UTF-8' >> /etc/locale.gen
  locale-gen >/dev/null
fi

# bookworm-backports from the archive host the system already uses for bookworm.
if [ ! -f "$backports_list" ]; then
  archive=$(apt-get indextargets --format '$(REPO_URI)' 'Release: bookworm' 'Component: main' \
              'Identifier: Packages' | head -n 1)
  archive=${archive:-http://deb.debian.org/debian/}
  printf 'Types: deb\nURIs: %s\nSuites: bookworm-backports\nComponents: main\nSigned-By: %s\n' \
    "$archive" /usr/share/keyrings/debian-archive-keyring.gpg > "$backports_list"
  updated=no
fi
if ! dpkg --print-foreign-architectures | grep -qx i386; then
  dpkg --add-architecture i386
  updated=no
fi

# qemu 10 from backports: Debian 12's own qemu takes about a minute to start a 32-bit Wine.
qemu_version=$(dpkg-query -W -f='${Version}' qemu-user-static 2>/dev/null || true)
if ! installed qemu-user-static || dpkg --compare-versions "$qemu_version" lt 1:10; then
  apt_update
  echo "Installing: qemu-user-static from bookworm-backports"
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq -t bookworm-backports qemu-user-static \
    >/dev/null
fi

# The emulator must be registered before any 32-bit package is installed: their maintainer
# scripts may run 32-bit programs. With flag F the kernel keeps the emulator file it opened at
# registration, so an entry for another interpreter, without F, or made before the emulator was
# replaced (an upgrade) is made again. Which file was registered is noted under /run, which a
# reboot empties as it does binfmt_misc.
mountpoint -q "$binfmt" || mount -t binfmt_misc binfmt_misc "$binfmt"
registered_file=$(stat -L -c '%d:%i:%Y' "$qemu")
if [ -e "$binfmt_entry" ] && {
     ! grep -qx "interpreter $qemu" "$binfmt_entry" ||
     ! grep -q '^flags:.*F' "$binfmt_entry" ||
     [ "$(cat "$binfmt_stamp" 2>/dev/null)" != "$registered_file" ]; }; then
  echo -1 > "$binfmt_entry"
fi
if [ ! -e "$binfmt_entry" ]; then
  printf ':qemu-i386:M::%s:%s:%s:F\n' "$i386_magic" "$i386_mask" "$qemu" > "$binfmt/register"
  echo "$registered_file" > "$binfmt_stamp"
fi
grep -qx enabled "$binfmt_entry" || echo 1 > "$binfmt_entry"

installed wine32:i386 || apt_install wine32:i386
