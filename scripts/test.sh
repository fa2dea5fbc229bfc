#!/usr/bin/env bash
# Builds tavrik with warnings as errors and runs the whole test suite.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/deps.sh --with-node
if [[ -f tests/package-lock.json ]]; then
  (cd tests && npm ci --no-audit --no-fund --loglevel=error)
fi

build=${TAVRIK_BUILD_DIR:-build/test}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAVRIK_WERROR=ON >/dev/null
cmake --build "$build"
ctest --test-dir "$build" --output-on-failure -j "$(nproc)" --timeout 300
