#!/usr/bin/env bash
# Installs the Debian packages the benchmarks need besides the build's own
# (scripts/deps.sh): GNU time for whole-process figures, hyperfine for short
# runs, Google Benchmark for the micro-benchmarks. As root it runs apt-get;
# otherwise it prints the command.
set -euo pipefail

packages=(time hyperfine libbenchmark-dev python3)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
[[ ${#missing[@]} -eq 0 ]] && exit 0

if [[ $(id -u) -ne 0 ]]; then
  echo "the benchmarks need these Debian packages: ${missing[*]}" >&2
  echo "install them with: sudo apt-get update && sudo apt-get install -y ${missing[*]}" >&2
  exit 1
fi
echo "installing: ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq "${missing[@]}" >/dev/null
