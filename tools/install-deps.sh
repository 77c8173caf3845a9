#!/usr/bin/env bash
# Installs, as root on Debian 12, what building and testing need and the
# machine lacks. Safe to run again: it installs nothing that is there.
set -euo pipefail

packages=(
  cmake g++ make pkg-config
  nettle-dev libcurl4-openssl-dev   # SHA-256 and the HTTPS client
  libgtest-dev                      # unit tests
  python3 openssl faketime          # end-to-end tests
  ca-certificates
)
if [[ "${1:-}" == "--runtime-only" ]]; then
  packages=(cmake g++ make pkg-config nettle-dev libcurl4-openssl-dev ca-certificates)
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update
  apt-get install -y --no-install-recommends "${missing[@]}"
fi
