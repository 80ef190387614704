#!/usr/bin/env bash
# Installs every Debian package that the build, the tests and the benchmarks need.
# Safe to run again: apt-get skips what is already installed.
set -euo pipefail

BUILD_PACKAGES=(
  build-essential cmake ninja-build pkg-config ccache
  libsqlite3-dev zlib1g-dev libminizip-dev liblzma-dev libjsoncpp-dev libtinyxml2-dev
  libcrypto++-dev libcurl4-openssl-dev libxml2-dev libgtest-dev libgmock-dev
  libbenchmark-dev libcpp-httplib-dev libssl-dev libsecret-1-dev libglib2.0-dev
  chromium libnss3-tools zenity
)
TEST_PACKAGES=(
  sqlite3 curl aria2 unzip zip libarchive-tools xz-utils openssl attr procps libxml2-utils e2fsprogs
  dbus gnome-keyring libsecret-tools jq inotify-tools
  xdotool xvfb openbox x11-utils x11-xkb-utils xkb-data
)

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

missing=()
for p in "${BUILD_PACKAGES[@]}" "${TEST_PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ "${#missing[@]}" -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -q
  $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
else
  echo "All required packages are installed."
fi
