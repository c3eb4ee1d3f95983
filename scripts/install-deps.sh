#!/usr/bin/env bash
# Installs every Debian package that building, testing and running Vantrel needs.
# Safe to run again: apt-get skips what is already there.
set -euo pipefail

# One line per area; each lists what that area needs beyond the others.
PKGS_BUILD="build-essential cmake ninja-build pkg-config git ccache googletest libgtest-dev libgmock-dev"
PKGS_STORE="libssl-dev openssl unicode-data clang libclang-rt-14-dev"
PKGS_SPEECH="libcurl4-openssl-dev libssl-dev openssl ca-certificates"
PKGS_BRIDGE="libidn-dev libc-ares-dev microsocks procps"
PKGS_GUI="libwxgtk3.2-dev xvfb xauth xdotool x11-utils imagemagick fonts-dejavu-core"
PKGS_WINDOWS="g++-mingw-w64-x86-64-posix gcc-mingw-w64-i686-posix wine64 mingw-w64-tools dpkg-dev make xz-utils"
PKGS_BENCH="iperf3 sockperf proxychains4 dante-server socat"

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update
# shellcheck disable=SC2086
$SUDO apt-get install -y --no-install-recommends \
  $PKGS_BUILD $PKGS_STORE $PKGS_SPEECH $PKGS_BRIDGE $PKGS_GUI $PKGS_WINDOWS $PKGS_BENCH
