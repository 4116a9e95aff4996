#!/usr/bin/env bash
# Installs everything nivra needs on a Debian bookworm machine. Safe to run again.
set -euo pipefail

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive

PKGS=(build-essential cmake ninja-build pkg-config ccache
      libeigen3-dev libhdf5-dev libopenblas-openmp-dev liblapacke-dev libint2-dev
      python3-dev python3-numpy python3-pytest python3-mypy libgtest-dev)

missing=()
for p in "${PKGS[@]}" nanobind-dev robin-map-dev python3-nanobind; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ "${#missing[@]}" -eq 0 ]; then
  echo "install-deps: all packages present"
  exit 0
fi

# nanobind is only packaged from trixie on; pin trixie low so nothing else is taken from it.
if [ ! -f /etc/apt/sources.list.d/trixie.list ]; then
  echo "deb http://deb.debian.org/debian trixie main" | $SUDO tee /etc/apt/sources.list.d/trixie.list >/dev/null
fi
if [ ! -f /etc/apt/preferences.d/trixie-pin ]; then
  printf 'Package: *\nPin: release n=trixie\nPin-Priority: 100\n' | $SUDO tee /etc/apt/preferences.d/trixie-pin >/dev/null
fi

$SUDO apt-get update -q
$SUDO apt-get install -y -q --no-install-recommends "${PKGS[@]}"
$SUDO apt-get install -y -q --no-install-recommends -t trixie nanobind-dev robin-map-dev python3-nanobind

# Make the OpenMP OpenBLAS the one the linker and loader pick.
arch=$(dpkg-architecture -qDEB_HOST_MULTIARCH 2>/dev/null || echo x86_64-linux-gnu)
for alt in "libblas.so.3-$arch" "liblapack.so.3-$arch" "libopenblas.so.0-$arch"; do
  cand=$(update-alternatives --list "$alt" 2>/dev/null | grep openmp | head -n1 || true)
  [ -n "$cand" ] && $SUDO update-alternatives --set "$alt" "$cand" >/dev/null || true
done
echo "install-deps: done"
