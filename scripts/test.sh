#!/usr/bin/env bash
# Builds tavrik with warnings as errors and runs the whole test suite; then
# runs the fuzz targets for a short bounded time, the whole suite again under
# AddressSanitizer and UndefinedBehaviorSanitizer, and the concurrent parts
# under ThreadSanitizer; optionally cross-builds the Windows program and runs
# its suite under wine. Exits non-zero at the first stage that fails.
#
# Environment:
#   TAVRIK_BUILD_DIR     the main build (default build/test); the sanitizer
#                        builds sit beside it (<dir>-asan, <dir>-tsan) and the
#                        fuzz build in <dir>-fuzz
#   TAVRIK_TEST_STAGES   the stages to run, in this order (default
#                        "main fuzz asan tsan windows"; "windows" only when
#                        TAVRIK_TEST_WINDOWS is not 0)
#   TAVRIK_TEST_WINDOWS  0: leave out the Windows stage (scripts/windows.sh:
#                        the cross-build in <dir>-windows, its suite under
#                        wine)
#   TAVRIK_FUZZ_SECONDS  seconds per fuzz target (default 20)
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/deps.sh --with-node --with-clang
if [[ -f tests/package-lock.json ]]; then
  (cd tests && npm ci --no-audit --no-fund --loglevel=error)
fi

build=${TAVRIK_BUILD_DIR:-build/test}
default_stages="main fuzz asan tsan"
if [[ ${TAVRIK_TEST_WINDOWS:-1} != 0 ]]; then default_stages+=" windows"; fi
stages=${TAVRIK_TEST_STAGES:-$default_stages}
jobs=2  # the machine's cores; never more

stage() { echo "== $1 ($(date +%H:%M:%S))"; }

# The sanitizer builds are optimised a little (-O1): fast enough to run the
# whole suite, and still with exact stacks.
sanitizer_configure() {
  cmake -S . -B "$1" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g" -D"$2"=ON >/dev/null
}

# Sanitizer findings end the process with a report on standard error, which
# ctest shows (--output-on-failure). No finding is suppressed.
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:detect_stack_use_after_return=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
# report_thread_leaks=0, with its reason: a pool thread that retires after
# 10 idle seconds is joined by the next task submission, so a test process
# that ends soon after one retired leaves that finished thread unjoined. It
# holds nothing; races and lock-order faults are still reported.
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1:report_thread_leaks=0}

for s in $stages; do
  case $s in
    main)
      stage "build and test, warnings as errors"
      cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAVRIK_WERROR=ON >/dev/null
      cmake --build "$build" -j "$jobs"
      ctest --test-dir "$build" --output-on-failure -j "$jobs" --timeout 300
      ;;
    fuzz)
      stage "fuzz targets, ${TAVRIK_FUZZ_SECONDS:-20}s each"
      TAVRIK_FUZZ_BUILD_DIR="$build-fuzz" bash fuzz/run.sh "${TAVRIK_FUZZ_SECONDS:-20}"
      ;;
    asan)
      stage "the whole suite under ASan and UBSan"
      sanitizer_configure "$build-asan" TAVRIK_ASAN
      cmake --build "$build-asan" -j "$jobs"
      ctest --test-dir "$build-asan" --output-on-failure -j "$jobs" --timeout 600
      ;;
    tsan)
      # Everything that runs tasks, channels, sessions and servers side by
      # side, and the JSON arena that values share across threads; the
      # single-threaded parsers and formatters gain nothing here.
      stage "the concurrent parts under TSan"
      sanitizer_configure "$build-tsan" TAVRIK_TSAN
      tsan_tests=()
      for t in base_test loop_test signals_test json_test process_test http_test logging_test mcp_test mcp_http_test \
               mcpconn_test roundtrip_test manager_test pipeline_test cli_test \
               smoke_e2e_test cli_e2e_test call_e2e_test http_e2e_test tools_e2e_test \
               security_e2e_test flow_e2e_test; do
        # Test areas come and go; build those this tree has.
        if ninja -C "$build-tsan" -t query "$t" >/dev/null 2>&1; then tsan_tests+=("$t"); fi
      done
      cmake --build "$build-tsan" -j "$jobs" --target tavrik "${tsan_tests[@]}"
      label=$(IFS='|'; echo "^(${tsan_tests[*]})\$")
      ctest --test-dir "$build-tsan" --output-on-failure -j "$jobs" --timeout 600 -L "$label"
      ;;
    windows)
      # Installs its own packages and reuses the cross-built libraries of
      # an earlier run (see the script).
      stage "the Windows build, its suite under wine"
      TAVRIK_WIN_BUILD="$build-windows" bash scripts/windows.sh
      ;;
    *)
      echo "unknown stage $s (want main, fuzz, asan, tsan or windows)" >&2
      exit 2
      ;;
  esac
done
