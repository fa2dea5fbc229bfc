#!/usr/bin/env bash
# Builds tavrik and runs it on the bundled example: lists the example
# server's tools, then executes the sample call batches.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/deps.sh
build=${TAVRIK_BUILD_DIR:-build/release}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTAVRIK_TESTS=OFF >/dev/null
cmake --build "$build" --target tavrik

tavrik="$build/tavrik"
echo "== tavrik tools --config examples/mcp.json"
"$tavrik" tools --config examples/mcp.json
echo
echo "== tavrik --config examples/mcp.json < examples/calls.jsonl"
"$tavrik" --config examples/mcp.json < examples/calls.jsonl
