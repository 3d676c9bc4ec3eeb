#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, when missing.
# --fuzz adds what only the fuzz targets need (clang and libFuzzer), for
# `make fuzz` and CI's fuzz stage.
set -euo pipefail
# dpkg-dev and file: dpkg-shlibdeps and CPack's look at the binary for the
# package's dependencies; systemd: systemd-analyze for checking the unit;
# chromium, python3-websockets and node: the browser demo and the client
# examples. hiredis and redis-server: cluster mode and its tests (which
# start their own redis-server). libssl-dev and zlib1g-dev: TLS and
# compression; openssl: the interop tests make their certificates with it.
# ninja-build: every build folder is a Ninja one (it keeps both cores busy
# across libraries, where Make finishes one library before the next).
packages=(g++ cmake make ninja-build pkg-config libboost1.81-dev libleveldb-dev libsnappy-dev
          libcurl4-openssl-dev libcli11-dev libfmt-dev nlohmann-json3-dev
          libgtest-dev libgmock-dev libbenchmark-dev prometheus-cpp-dev
          dpkg-dev file systemd chromium python3-websockets libhiredis-dev redis-server
          libssl-dev zlib1g-dev openssl)
for arg in "$@"; do
  case $arg in
    # clang-format: CI's format stage (scripts/format-check.sh).
    --fuzz) packages+=(clang libfuzzer-14-dev clang-format) ;;
    *) echo "usage: $0 [--fuzz]" >&2; exit 2 ;;
  esac
done
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
# Node may come from elsewhere than Debian (with npm inside); Debian's
# packages would conflict with it.
command -v node >/dev/null || missing+=(nodejs)
command -v npm >/dev/null || missing+=(npm)
[ ${#missing[@]} -eq 0 ] && exit 0
echo "Installing: ${missing[*]}" >&2
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
