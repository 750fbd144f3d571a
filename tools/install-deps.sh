#!/usr/bin/env bash
# Installs what building and testing need, where it is missing, and checks it on every run:
#   * Debian packages for the builds, Wine, the X tools and the servers;
#   * the zh_TW.UTF-8 locale, from which Wine takes code page 950;
#   * 32-bit Wine (wine32:i386), and, on a kernel that cannot run 32-bit programs itself (found
#     by trying one), qemu's user-mode emulator from bookworm-backports to run its 32-bit Linux
#     code (binfmt_misc; redone on every run, since the registration does not survive a
#     reboot). One line says which way was chosen.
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
# qemu-i386 for 32-bit x86 ELF executables and shared objects (the kernel matches the header
# through the mask), with flag F.
rig=$(cd "$(dirname "$0")/rig" && pwd)
binfmt_registration=$rig/qemu-i386.binfmt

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

# Whether 32-bit programs need an emulator here is found by trying one where none is registered
# (tools/rig/i386_programs.py, which also honours $CALVENOR_KERNEL_STAND_IN).
mountpoint -q "$binfmt" || mount -t binfmt_misc binfmt_misc "$binfmt"

# qemu 10 from backports: Debian 12's own qemu takes about a minute to start a 32-bit Wine. It is
# needed where the kernel cannot run 32-bit programs, and by either stand-in for the other kind.
install_qemu() {
  local version
  version=$(dpkg-query -W -f='${Version}' qemu-user-static 2>/dev/null || true)
  if ! installed qemu-user-static || dpkg --compare-versions "$version" lt 1:10; then
    apt_update
    echo "Installing: qemu-user-static from bookworm-backports"
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq -t bookworm-backports \
      qemu-user-static >/dev/null
  fi
}
[ -z "${CALVENOR_KERNEL_STAND_IN:-}" ] || install_qemu
kernel=$(/usr/bin/python3 "$rig/i386_programs.py" kernel)

if [ "$kernel" = runs-32-bit ]; then
  # No emulator: one registered here would run every 32-bit program, Wine's too, under qemu. An
  # entry this script made earlier is removed.
  if [ -e "$binfmt_entry" ] && [ -e "$binfmt_stamp" ]; then
    echo -1 > "$binfmt_entry"
    rm -f "$binfmt_stamp"
  fi
  echo "32-bit programs: the kernel runs them itself; 32-bit Wine runs natively, no emulator" \
       "registered${CALVENOR_KERNEL_STAND_IN:+ (standing in: $CALVENOR_KERNEL_STAND_IN)}"
else
  install_qemu
  # The emulator must be registered before any 32-bit package is installed: their maintainer
  # scripts may run 32-bit programs. With flag F the kernel keeps the emulator file it opened at
  # registration, so an entry for another interpreter, without F, or made before the emulator
  # was replaced (an upgrade) is made again. Which file was registered is noted under /run,
  # which a reboot empties as it does binfmt_misc.
  registered_file=$(stat -L -c '%d:%i:%Y' "$qemu")
  if [ -e "$binfmt_entry" ] && {
       ! grep -qx "interpreter $qemu" "$binfmt_entry" ||
       ! grep -q '^flags:.*F' "$binfmt_entry" ||
       [ "$(cat "$binfmt_stamp" 2>/dev/null)" != "$registered_file" ]; }; then
    echo -1 > "$binfmt_entry"
  fi
  if [ ! -e "$binfmt_entry" ]; then
    cat "$binfmt_registration" > "$binfmt/register"
    echo "$registered_file" > "$binfmt_stamp"
  fi
  grep -qx enabled "$binfmt_entry" || echo 1 > "$binfmt_entry"
  echo "32-bit programs: the kernel cannot run them; 32-bit Wine runs under $qemu" \
       "(binfmt_misc)${CALVENOR_KERNEL_STAND_IN:+ (standing in: $CALVENOR_KERNEL_STAND_IN)}"
fi

installed wine32:i386 || apt_install wine32:i386
