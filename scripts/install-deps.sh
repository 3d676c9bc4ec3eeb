#!/usr/bin/env bash
# Installs the Debian packages that are missing, in sets:
#   (none)   building and running the server: `make run`, `make deb`;
#   --test   the suite's tools besides: `make test`, `make sanitize`;
#   --deb    the packaging tools: `make deb`;
#   --bench  the benchmarks' library and tools: `make bench`;
#   --fuzz   clang and libFuzzer: `make fuzz`.
# Options add up (`--test --fuzz` is CI's set). A service that a package
# brings (redis-server, nginx, dbus) is neither started by the install nor
# left enabled at boot: the tests start their own on free ports.
set -euo pipefail

# The server: compiler and build tools (every build folder is a Ninja one:
# it keeps the cores busy across libraries), and the libraries it links.
# hiredis: cluster mode; libssl-dev and zlib1g-dev: TLS and compression;
# prometheus-cpp-dev: /metrics.
packages=(g++ cmake make ninja-build pkg-config libboost1.81-dev libleveldb-dev libsnappy-dev
          libcurl4-openssl-dev libcli11-dev libfmt-dev nlohmann-json3-dev prometheus-cpp-dev
          libhiredis-dev libssl-dev zlib1g-dev)
# The suite. GoogleTest; dpkg-dev and file: dpkg-shlibdeps and CPack's look
# at the binary for the package's dependencies; fakeroot: the package test
# as a user that is not root; systemd: systemd-analyze for checking the
# unit; groff-base: checking the manual page; chromium, python3-websockets,
# node and npm: the browser demo and the client examples; redis-server:
# cluster mode's tests start their own; nginx: the reverse-proxy recipe's
# test starts its own; openssl: the tests make their certificates with it;
# curl: the HTTP publishing tests post with it; iproute2: the failover test
# cuts a Redis master off in a network namespace of its own.
test_packages=(libgtest-dev libgmock-dev dpkg-dev file fakeroot systemd groff-base chromium
               python3-websockets redis-server nginx openssl curl iproute2)
# The package: dpkg-shlibdeps (dpkg-dev, with file) finds its dependencies.
deb_packages=(dpkg-dev file)
# The benchmarks: Google Benchmark, and for the live scenarios a Redis,
# certificates and Python.
bench_packages=(libbenchmark-dev redis-server openssl python3)
# The fuzz targets: clang, libFuzzer, and clang's runtime libraries (the
# sanitizers' and libFuzzer's), which clang only recommends; clang-format:
# CI's format stage (scripts/format-check.sh).
fuzz_packages=(clang libfuzzer-14-dev libclang-rt-14-dev clang-format)
node=0
for arg in "$@"; do
  case $arg in
    --test) packages+=("${test_packages[@]}"); node=1 ;;
    --deb) packages+=("${deb_packages[@]}") ;;
    --bench) packages+=("${bench_packages[@]}") ;;
    --fuzz) packages+=("${fuzz_packages[@]}") ;;
    *) echo "usage: $0 [--test] [--deb] [--bench] [--fuzz]" >&2; exit 2 ;;
  esac
done
installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"; }
missing=()
for p in "${packages[@]}"; do
  installed "$p" || missing+=("$p")
done
# Node may come from elsewhere than Debian (with npm inside); Debian's
# packages would conflict with it.
if [ "$node" = 1 ]; then
  command -v node >/dev/null || missing+=(nodejs)
  command -v npm >/dev/null || missing+=(npm)
fi
# An option given twice, or two sets sharing a package, name it once.
mapfile -t missing < <(printf '%s\n' "${missing[@]}" | awk 'NF && !seen[$0]++')
[ ${#missing[@]} -eq 0 ] && exit 0
echo "Installing: ${missing[*]}" >&2
sudo=()
[ "$(id -u)" -eq 0 ] || sudo=(sudo)

# While they install, a policy-rc.d refuses to start services (unless the
# machine has its own policy, as container images do); afterwards, what the
# install enabled at boot is disabled again, and stopped where the
# machine's own policy let it start.
boot_links() {
  { find /etc/systemd/system/multi-user.target.wants -maxdepth 1 -name '*.service'
    find /etc/rc[2-5].d -maxdepth 1 -name 'S*'; } 2>/dev/null | sort
}
links_before=$(boot_links)
policy=/usr/sbin/policy-rc.d
if [ ! -e "$policy" ]; then
  printf '#!/bin/sh\n# Written by quivane install-deps.sh while it installs; removed after.\nexit 101\n' |
    "${sudo[@]}" tee "$policy" >/dev/null
  "${sudo[@]}" chmod 755 "$policy"
  trap '"${sudo[@]}" rm -f "$policy"' EXIT
fi

"${sudo[@]}" apt-get update -qq
"${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
  "${missing[@]}"

# multi-user.target.wants/redis-server.service and rc2.d/S01dbus both
# name a service: redis-server, dbus.
mapfile -t enabled < <(comm -13 <(echo "$links_before") <(boot_links) |
  sed -E 's|.*/||; s|^S[0-9]+||; s|\.service$||' | sort -u)
for s in "${enabled[@]}"; do
  [ -n "$s" ] || continue
  if command -v systemctl >/dev/null; then
    "${sudo[@]}" systemctl disable --quiet "$s" >/dev/null 2>&1 || true
    "${sudo[@]}" systemctl stop "$s" >/dev/null 2>&1 || true
  fi
  if [ -x "/etc/init.d/$s" ]; then
    "${sudo[@]}" update-rc.d "$s" disable >/dev/null 2>&1 || true
    "${sudo[@]}" invoke-rc.d --quiet "$s" stop >/dev/null 2>&1 || true
  fi
  echo "$s: installed, not started and not enabled at boot (systemctl enable --now $s to have it)" >&2
done
