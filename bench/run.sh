#!/usr/bin/env bash
# The benchmark suite: tavrik against the limit (a direct JSON-RPC client
# driving the same echo server over the same transport, same concurrency),
# side by side in one run, reported as ratios. Writes the results section of
# bench/RESULTS.md.
#
#   bash bench/run.sh           quick sizes (a few minutes)
#   bash bench/run.sh --full    full sizes
#   TAVRIK_BENCH_ONLY=ad bash bench/run.sh   only scenarios a and d
#   TAVRIK_BENCH_TAVRIK=path/to/tavrik ...    another build of tavrik (to
#                                            measure an older revision)
#
# Scenarios:
#   a  single-call lines, 64 lines in flight      (limit: 64 calls in flight)
#   b  10-call batch lines, 64 lines in flight    (limit: 640 calls in flight)
#   c  one line of 10,000 calls                   (limit: 10,000 in flight)
#   d  start-up: one line, one call, start to exit
#   e  `tavrik tools` on a server of 1,000 tools, 10 pages
#   f  a and e over streamable HTTP on 127.0.0.1
# Every output is checked before its time counts: each tavrik run's output
# must equal the expected lines byte for byte, in order, and the limit driver
# checks every answer itself. All traffic stays on 127.0.0.1; every run is
# bounded by `timeout`.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

mode=quick
[[ "${1:-}" == "--full" ]] && mode=full

if [[ $mode == full ]]; then
  lines_a=1000000; lines_a_small=100000; lines_b=100000; lines_f=100000
  reps=3; startup_runs=100; tools_runs=20
else
  lines_a=100000; lines_a_small=20000; lines_b=10000; lines_f=20000
  reps=3; startup_runs=30; tools_runs=10
fi
calls_c=10000
limit_secs=900
only=${TAVRIK_BENCH_ONLY:-abcdef}
want() { [[ $only == *$1* ]]; }

bash scripts/deps.sh --with-bench

# Release flags at -O2 with symbols, for perf; warnings stay warnings here
# (g++ 12 reports false positives at -O2 that a Debug build does not).
build=${TAVRIK_BENCH_BUILD:-build/bench-release}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_CXX_FLAGS_RELEASE="-O2 -g -DNDEBUG" -DTAVRIK_TESTS=OFF -DTAVRIK_WERROR=OFF >/dev/null
cmake --build "$build" --target tavrik bench_echo_server bench_limit_driver bench_gen bench_micro \
  >/dev/null

tavrik=${TAVRIK_BENCH_TAVRIK:-$root/$build/tavrik}
server=$root/$build/bench/bench_echo_server
driver=$root/$build/bench/bench_limit_driver
gen=$root/$build/bench/bench_gen
micro=$root/$build/bench/bench_micro

work=$(mktemp -d /tmp/tavrik-bench.XXXXXX)
http_pid=
cleanup() {
  if [[ -n "$http_pid" ]]; then kill "$http_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

# tavrik and the limit start the server with the same arguments.
server_args=(--tools 1000 --page-size 100)
cat >"$work/mcp.json" <<EOF
{"mcpServers":{"echo":{"command":"$server","args":["--tools","1000","--page-size","100"]}}}
EOF

report=$work/report.md
: >"$report"
log() { echo "$*" >&2; }

# run_timed OUT_PREFIX STDIN STDOUT CMD...: one run under GNU time; appends
# "wall user sys maxrss_kib" to OUT_PREFIX.times.
run_timed() {
  local prefix=$1 in=$2 out=$3
  shift 3
  timeout "$limit_secs" /usr/bin/time -f '%e %U %S %M' -o "$prefix.t" "$@" <"$in" >"$out" \
    2>"$prefix.err" || {
    log "FAILED: $*"
    cat "$prefix.err" >&2
    exit 1
  }
  cat "$prefix.t" >>"$prefix.times"
}

# median FILE COLUMN
median() {
  sort -g -k"$2","$2" "$1" | awk -v c="$2" '{v[NR]=$c} END {print v[int((NR+1)/2)]}'
}
maxcol() { awk -v c="$2" 'BEGIN{m=0} {if ($c>m) m=$c} END {print m}' "$1"; }
cpu_median() { awk '{print $2+$3}' "$1" | sort -g | awk '{v[NR]=$1} END {print v[int((NR+1)/2)]}'; }

# throughput NAME LINES BATCH WINDOW CONFIG [DRIVER_TRANSPORT_ARGS...]
# Alternates limit and tavrik runs, `reps` of each; every tavrik output is
# compared with the expected lines.
throughput() {
  local name=$1 lines=$2 batch=$3 window=$4 config=$5
  shift 5
  local calls=$((lines * batch))
  "$gen" --lines "$lines" --batch "$batch" --input "$work/$name.in" --expected "$work/$name.exp"
  rm -f "$work/$name.tavrik.times" "$work/$name.limit.times"
  for ((i = 0; i < reps; i++)); do
    run_timed "$work/$name.limit" /dev/null /dev/null \
      "$driver" --lines "$lines" --batch "$batch" --window "$window" "$@"
    run_timed "$work/$name.tavrik" "$work/$name.in" "$work/$name.out" "$tavrik" --config "$config"
    if ! cmp -s "$work/$name.out" "$work/$name.exp"; then
      log "FAILED: scenario $name: output differs from the expected lines"
      cmp "$work/$name.out" "$work/$name.exp" >&2 || true
      exit 1
    fi
  done
  local tw lw tc lc tr lr
  tw=$(median "$work/$name.tavrik.times" 1)
  lw=$(median "$work/$name.limit.times" 1)
  tc=$(cpu_median "$work/$name.tavrik.times")
  lc=$(cpu_median "$work/$name.limit.times")
  tr=$(maxcol "$work/$name.tavrik.times" 4)
  lr=$(maxcol "$work/$name.limit.times" 4)
  awk -v n="$name" -v calls="$calls" -v tw="$tw" -v lw="$lw" -v tc="$tc" -v lc="$lc" \
    -v tr="$tr" -v lr="$lr" 'BEGIN {
      tcs = calls / (tw > 0 ? tw : 0.001); lcs = calls / (lw > 0 ? lw : 0.001);
      printf "| %s | %d | %.0f | %.0f | **%.2f** | %.2f / %.2f | %.2f / %.2f | %.1f / %.1f |\n",
        n, calls, tcs, lcs, tcs / lcs, tw, lw, tc, lc, tr / 1024, lr / 1024 }' >>"$work/throughput.rows"
  log "scenario $name done"
}

# hyperfine_pair NAME RUNS TAVRIK_CMD LIMIT_CMD: mean and stddev of both, in ms.
hyperfine_pair() {
  local name=$1 runs=$2 tcmd=$3 lcmd=$4
  if ! hyperfine -w 5 -r "$runs" --export-json "$work/$name.json" "$tcmd" "$lcmd" \
    >"$work/hyperfine.log" 2>&1; then
    log "FAILED: scenario $name"
    cat "$work/hyperfine.log" >&2
    exit 1
  fi
  python3 - "$work/$name.json" "$name" >>"$work/short.rows" <<'EOF'
import json, sys
r = json.load(open(sys.argv[1]))["results"]
t, l = r[0], r[1]
ms = lambda x: x * 1000
print("| %s | %.1f ± %.1f | %.1f ± %.1f | **%.2f** | %.1f / %.1f | %.1f / %.1f |" % (
    sys.argv[2], ms(t["mean"]), ms(t["stddev"]), ms(l["mean"]), ms(l["stddev"]),
    t["mean"] / l["mean"], ms(t["median"]), ms(l["median"]),
    ms(t["user"] + t["system"]), ms(l["user"] + l["system"])))
EOF
  log "scenario $name done"
}

check_tools() {
  python3 - "$1" <<'EOF'
import json, sys
doc = json.load(open(sys.argv[1]))
names = [t["function"]["name"] for t in doc]
want = ["echo__echo"] + ["echo__tool_%04d" % i for i in range(1, 1000)]
if sorted(names) != sorted(want):
    sys.exit("tools output: %d tools, not the 1,000 expected" % len(names))
EOF
}

: >"$work/throughput.rows"
: >"$work/short.rows"

# a: single-call lines; the smaller size too, to show memory stays flat.
if want a; then
  throughput "a-${lines_a_small}" "$lines_a_small" 1 64 "$work/mcp.json" -- "$server" "${server_args[@]}"
  throughput "a-${lines_a}" "$lines_a" 1 64 "$work/mcp.json" -- "$server" "${server_args[@]}"
fi
# b: 10-call batches.
if want b; then throughput "b" "$lines_b" 10 640 "$work/mcp.json" -- "$server" "${server_args[@]}"; fi
# c: one line of 10,000 calls.
if want c; then throughput "c" 1 "$calls_c" "$calls_c" "$work/mcp.json" -- "$server" "${server_args[@]}"; fi

# d: start-up, one line with one call.
if want d; then
"$gen" --lines 1 --batch 1 --input "$work/d.in" --expected "$work/d.exp"
"$tavrik" --config "$work/mcp.json" <"$work/d.in" >"$work/d.out"
cmp "$work/d.out" "$work/d.exp"
hyperfine_pair "d start-up" "$startup_runs" \
  "$tavrik --config $work/mcp.json < $work/d.in > /dev/null" \
  "$driver --lines 1 -- $server ${server_args[*]}"
fi

# e: tools, 1,000 tools in 10 pages.
if want e; then
"$tavrik" tools --config "$work/mcp.json" >"$work/e.out"
check_tools "$work/e.out"
hyperfine_pair "e tools" "$tools_runs" \
  "$tavrik tools --config $work/mcp.json > /dev/null" \
  "$driver --list --expect-tools 1000 -- $server ${server_args[*]}"
fi

# f: the same over streamable HTTP. One server serves every run; it ends
# with its input (the fifo below) or after limit_secs.
if want f; then
mkfifo "$work/http.in"
timeout "$limit_secs" "$server" --http "${server_args[@]}" --max-seconds "$limit_secs" \
  <"$work/http.in" >"$work/http.port" &
http_pid=$!
exec 9>"$work/http.in"
for _ in $(seq 100); do
  [[ -s "$work/http.port" ]] && break
  sleep 0.05
done
port=$(head -1 "$work/http.port")
cat >"$work/mcp-http.json" <<EOF
{"mcpServers":{"echo":{"url":"http://127.0.0.1:$port/mcp"}}}
EOF
throughput "f-http" "$lines_f" 1 64 "$work/mcp-http.json" --port "$port"
"$tavrik" tools --config "$work/mcp-http.json" >"$work/f.out"
check_tools "$work/f.out"
hyperfine_pair "f tools over HTTP" "$tools_runs" \
  "$tavrik tools --config $work/mcp-http.json > /dev/null" \
  "$driver --list --expect-tools 1000 --port $port"
exec 9>&-
wait "$http_pid" 2>/dev/null || true
http_pid=
fi

# Micro-benchmarks of the per-call functions.
"$micro" --benchmark_min_time=0.2 --benchmark_format=json >"$work/micro.json" 2>/dev/null
python3 - "$work/micro.json" >"$work/micro.rows" <<'EOF'
import json, sys
for b in json.load(open(sys.argv[1]))["benchmarks"]:
    unit = b["time_unit"]
    extra = ""
    if "items_per_second" in b:
        extra = "%.2f M items/s" % (b["items_per_second"] / 1e6)
    elif "bytes_per_second" in b:
        extra = "%.0f MiB/s" % (b["bytes_per_second"] / 2**20)
    print("| %s | %.0f %s | %.0f %s | %s |" % (b["name"], b["real_time"], unit, b["cpu_time"], unit, extra))
EOF

{
  echo "<!-- results:begin (written by bench/run.sh; edit outside these markers) -->"
  echo "## Latest run"
  echo
  echo "- Date: $(date -u '+%Y-%m-%d %H:%M UTC'); command: \`bash bench/run.sh$([[ $mode == full ]] && echo ' --full')\`"
  echo "- Machine: $(nproc) cores, $(lscpu | sed -n 's/^Model name: *//p' | head -1), Linux $(uname -r);" \
    "load average at the end: $(cut -d' ' -f1-3 /proc/loadavg) (shared with other builds)"
  echo "- Build: Release, \`-O2 -g\`, g++ $(g++ -dumpfullversion); tavrik: $tavrik"
  echo
  echo "Throughput (median of $reps alternating runs; ratio = tavrik calls/s ÷ limit calls/s;"
  echo "CPU is user+sys of the whole process tree, the echo server included):"
  echo
  echo "| scenario | calls | tavrik calls/s | limit calls/s | ratio | wall s tavrik / limit | CPU s tavrik / limit | peak RSS MiB tavrik / limit |"
  echo "|---|---|---|---|---|---|---|---|"
  cat "$work/throughput.rows"
  echo
  echo "Short runs (hyperfine; ratio = tavrik time ÷ limit time, lower is better):"
  echo
  echo "| scenario | tavrik ms | limit ms | ratio | median ms tavrik / limit | CPU ms tavrik / limit |"
  echo "|---|---|---|---|---|---|"
  cat "$work/short.rows"
  echo
  echo "Micro-benchmarks (Google Benchmark):"
  echo
  echo "| benchmark | time | CPU | rate |"
  echo "|---|---|---|---|"
  cat "$work/micro.rows"
  echo "<!-- results:end -->"
} >"$report"

results=bench/RESULTS.md
if [[ -n "${TAVRIK_BENCH_TAVRIK:-}" ]]; then
  :  # another build: printed only, RESULTS.md describes this checkout's
elif [[ -f $results ]] && grep -q '<!-- results:begin' "$results"; then
  python3 - "$results" "$report" <<'EOF'
import re, sys
path, new = sys.argv[1], open(sys.argv[2]).read().rstrip("\n")
text = open(path).read()
text = re.sub(r"<!-- results:begin.*?<!-- results:end -->", lambda m: new, text, flags=re.S)
open(path, "w").write(text)
EOF
else
  cat "$report" >>"$results"
fi
cat "$report"
