#!/usr/bin/env bash
# Installs the Debian packages that building and testing partkit need, when
# some are missing and we are root.  Without root it only names what is missing.
# With --bench it also installs what `make bench` needs (Google Benchmark, the
# peers it measures against, GNU time).  Other arguments name further
# packages a make target needs (clang for make fuzz, valgrind).
set -eu
packages=(
  cmake g++ make pkg-config
  libssl-dev libb2-dev libkeyutils-dev uuid-dev
  libgtest-dev libgmock-dev
  keyutils openssl util-linux kmod
  groff-base man-db dpkg-dev
)
for arg in "$@"; do
  case "$arg" in
    --bench) packages+=(libbenchmark-dev cryptsetup-bin coreutils time) ;;
    *) packages+=("$arg") ;;
  esac
done
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
if [ "$(id -u)" -ne 0 ]; then
  echo "Missing Debian packages (install them as root): ${missing[*]}" >&2
  exit 1
fi
echo "Installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
