#!/usr/bin/env bash
# Builds the fuzz targets with clang (libFuzzer, ASan and UBSan) in build/fuzz
# and runs each for a bounded time, starting from its seed corpus in
# fuzz/corpus/<target>. Exits non-zero when a target crashes, leaks, breaks an
# invariant or fails to build; the input that did it is left in build/fuzz/
# artifacts/<target>/.
#
#   fuzz/run.sh [seconds-per-target] [target...]   (default: 30 s, all targets)
#
# New inputs that libFuzzer finds go to build/fuzz/corpus/<target>, never into
# the checked-in seeds; copy an interesting one there by hand.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-30}
shift || true
targets=("$@")
if [[ ${#targets[@]} -eq 0 ]]; then
  targets=(parse_batch config_load event_stream value_stream json_roundtrip)
fi

build=${TAVRIK_FUZZ_BUILD_DIR:-build/fuzz}
# scripts/deps.sh --with-clang installs clang 14; a plain clang++ serves too.
cxx=$(command -v clang++-14 || command -v clang++ || true)
if [[ -z $cxx ]]; then
  echo "fuzz/run.sh needs clang++ (scripts/deps.sh --with-clang)" >&2
  exit 1
fi
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_COMPILER="$cxx" -DTAVRIK_FUZZ=ON -DTAVRIK_ASAN=ON -DTAVRIK_TESTS=OFF \
  -DTAVRIK_WERROR=ON >/dev/null
cmake --build "$build" -j 2 --target "${targets[@]/#/fuzz_}"

# UBSan findings are fatal already (-fno-sanitize-recover); say where.
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}

failed=()
for t in "${targets[@]}"; do
  corpus="$build/corpus/$t"
  artifacts="$build/artifacts/$t"
  mkdir -p "$corpus" "$artifacts"
  log="$build/fuzz_$t.log"
  echo "fuzz $t: ${seconds}s"
  # -max_len keeps single inputs small enough to run thousands per second;
  # -timeout flags an input that takes more than 10 s as a hang.
  if ! "$build/fuzz/fuzz_$t" "$corpus" fuzz/corpus/"$t" -max_total_time="$seconds" \
      -max_len=4096 -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
      -artifact_prefix="$artifacts/" >"$log" 2>&1; then
    echo "fuzz $t: FAILED (log: $log)" >&2
    tail -n 40 "$log" >&2
    failed+=("$t")
  else
    grep -E '^stat::number_of_executed_units' "$log" | sed "s/^/fuzz $t: /" || true
  fi
done

if [[ ${#failed[@]} -gt 0 ]]; then
  echo "fuzz targets failed: ${failed[*]}" >&2
  exit 1
fi
echo "fuzz targets passed: ${targets[*]}"
