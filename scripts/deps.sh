#!/usr/bin/env bash
# Installs the Debian packages that building and testing tavrik need, when
# any is missing. As root it runs apt-get; otherwise it prints the command.
set -euo pipefail

packages=(
  cmake ninja-build g++ pkg-config python3
  libboost-json1.81-dev libboost-url1.81-dev libcurl4-openssl-dev libexpected-dev
  libgtest-dev libgmock-dev openssl
)
for arg in "$@"; do
  case $arg in
    --with-node) packages+=(nodejs npm) ;;
    # The fuzz targets: clang with libFuzzer and the sanitizer runtimes.
    --with-clang) packages+=(clang-14 libclang-rt-14-dev) ;;
    # The benchmarks: GNU time for whole-process figures, hyperfine for short
    # runs, Google Benchmark for the micro-benchmarks.
    --with-bench) packages+=(time hyperfine libbenchmark-dev) ;;
  esac
done

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    # nodejs from another origin may ship npm itself.
    if [[ "$p" == npm ]] && command -v npm >/dev/null; then continue; fi
    if [[ "$p" == nodejs ]] && command -v node >/dev/null; then continue; fi
    missing+=("$p")
  fi
done
[[ ${#missing[@]} -eq 0 ]] && exit 0

if [[ $(id -u) -ne 0 ]]; then
  echo "tavrik needs these Debian packages: ${missing[*]}" >&2
  echo "install them with: sudo apt-get update && sudo apt-get install -y ${missing[*]}" >&2
  exit 1
fi
echo "installing: ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq "${missing[@]}" >/dev/null
