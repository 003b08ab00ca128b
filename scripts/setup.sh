#!/usr/bin/env bash
# Installs everything the build, the demo and the tests need on a Debian machine (run as root).
# Safe to run again: apt only installs what is missing.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git
  libgtest-dev libgmock-dev libbenchmark-dev
  nlohmann-json3-dev libcpp-httplib-dev libltc-dev
  nginx-light curl locales procps
  clang libclang-rt-14-dev clang-format clang-tidy
  valgrind libc6-dbg
  lld-14 llvm
  jackd2 libjack-jackd2-dev jack-tools
  pipewire pipewire-bin pipewire-jack wireplumber libpipewire-0.3-dev
  g++-mingw-w64-x86-64-posix wine64
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if [ "${#missing[@]}" -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

bash "$(dirname "$0")/setup-macos-cross.sh"  # the pinned Zig of the macOS cross build, in .toolchain/

# The plug-in's number formatting is tested under a decimal-comma locale.
if ! locale -a 2>/dev/null | grep -qi '^de_DE\.utf-\?8$'; then
  sed -i 's/^# *\(de_DE.UTF-8 UTF-8\)/\1/' /etc/locale.gen
  grep -q '^de_DE.UTF-8 UTF-8' /etc/locale.gen || echo 'de_DE.UTF-8 UTF-8' >>/etc/locale.gen
  locale-gen >/dev/null
fi

# The tests start nginx themselves, on their own port and config; the packaged service stays off.
if command -v systemctl >/dev/null 2>&1; then systemctl disable --now nginx >/dev/null 2>&1 || true; fi
