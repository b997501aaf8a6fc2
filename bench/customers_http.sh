#!/usr/bin/env bash
# A year of customers, over HTTP against the release zelmo_backend in the desktop edition
# (SQLite): data folders filled by customers_fill with 0, 2,000 and 200,000 customers.
#
# Pages (wrk, 1 connection): /calculate, whose customer field offers only the newest 50,
# against the same page without customers (target: within 1.2x; the three folders take
# turns over three rounds and the medians are compared), and the first page of
# /customers (target: at most 20 ms), with the server's CPU per request.
#
# Import (curl, one POST /customers/import each): 25,000 new names into 250,000 customers
# and 250,000 names into an empty folder (a 4.6 MB file): time, the
# backend's peak resident memory during the import (VmHWM, reset before) and its resident
# memory after 10 s idle (target: 250,000 in at most 15 s, under 150 MB afterwards).
#
#   bench/customers_http.sh [BUILD_DIR] [DURATION]     (defaults: build, 5s)
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${1:-build}
duration=${2:-5s}
backend="$build_dir/backend/zelmo_backend"
fill="$build_dir/bench/customers_fill"
. bench/bench_common.sh
bench_require_programs "$backend" "$fill"
bench_require_tools wrk curl python3
bench_workdir customers-http

echo "filling (0, 2,000, 200,000 and 250,000 customers) ..." >&2
for spec in c0:0 c2k:2000 c200k:200000 c250k:250000 import:0; do
  name=${spec%%:*}
  mkdir -p "$work/$name"
  "$fill" "$work/$name/data" "${spec##*:}" >"$work/fill-$name.out" 2>&1 || { cat "$work/fill-$name.out" >&2; exit 1; }
done
"$fill" --file "$work/import-25k.json" 25000 "Neukunde "
"$fill" --file "$work/import-250k.json" 250000 "K"

for name in c0 c2k c200k c250k import; do bench_start_desktop "$name"; done

cat >"$work/page.lua" <<'LUA'
request = function()
  return wrk.format("GET", wrk.path, {["Origin"] = "http://" .. wrk.host .. ":" .. wrk.port})
end
done = function(summary, latency, requests)
  io.write(string.format("RESULT %d %d %.3f %.3f %.3f\n", summary.requests,
    summary.errors.status + summary.errors.connect + summary.errors.read +
    summary.errors.write + summary.errors.timeout,
    summary.duration / 1e6, latency:percentile(50) / 1000, latency:percentile(99) / 1000))
end
LUA

kb() { awk -v key="$2:" '$1 == key {print $2}' "/proc/$1/status"; }

# measure LABEL NAME PATH: one row (p50, CPU per request, page size).
measure() {
  local label=$1 name=$2 path=$3 pid port before after one bytes
  pid=pid_$name; pid=${!pid}; port=port_$name; port=${!port}
  wrk -t1 -c1 -d1s -s "$work/page.lua" "http://127.0.0.1:$port$path" >/dev/null
  bytes=$(curl -fs "http://127.0.0.1:$port$path" | wc -c)
  before=$(bench_cpu_ticks "$pid")
  one=$(wrk -t1 -c1 -d"$duration" --timeout 20s -s "$work/page.lua" "http://127.0.0.1:$port$path" | grep '^RESULT')
  after=$(bench_cpu_ticks "$pid")
  python3 - "$label" "$one" "$before" "$after" "$ticks_per_second" "$bytes" <<'PY'
import sys
label, one, before, after, hz, size = sys.argv[1:]
requests, errors, seconds, p50, p99 = one.split()[1:]
cpu = (int(after) - int(before)) / int(hz) * 1000 / max(int(requests), 1)
print(f"{label}\t{float(p50):.2f}\t{cpu:.2f}\t{int(size) / 1024:.1f}\t{errors}")
PY
}

bench_header
echo "wrk: 1 connection (-t1 -c1), $duration each; /calculate in three interleaved rounds (medians)"
printf 'page\tp50 ms\tCPU/req ms\tKB\terrors\n'
# The three /calculate pages take turns, so a slower minute of a loaded machine falls on
# each of them alike; each row is the median of its three rounds.
calculate_rows=$(
  for round in 1 2 3; do
    measure "/calculate, no customer" c0 /calculate
    measure "/calculate, 2,000 customers" c2k /calculate
    measure "/calculate, 200,000 customers" c200k /calculate
  done
)
echo "$calculate_rows" | python3 -c '
import statistics, sys
rows = [line.split("\t") for line in sys.stdin.read().splitlines()]
labels = list(dict.fromkeys(r[0] for r in rows))
medians = {}
for label in labels:
    own = [r for r in rows if r[0] == label]
    p50 = statistics.median(float(r[1]) for r in own)
    cpu = statistics.median(float(r[2]) for r in own)
    medians[label] = cpu
    rounds = " / ".join(r[2] for r in own)
    print(f"{label}\t{p50:.2f}\t{cpu:.2f} ({rounds})\t{own[0][3]}\t{sum(int(r[4]) for r in own)}")
base = medians[labels[0]]
print("/calculate CPU over the page without customers (medians): " +
      ", ".join(f"{l.partition(chr(44))[2].strip()} {medians[l] / base:.2f}x" for l in labels[1:]))'
measure "/customers, 2,000 customers" c2k /customers
measure "/customers, 200,000 customers" c200k /customers
measure "/customers?page=1000, 200,000" c200k "/customers?page=1000"

# import LABEL NAME FILE: one row (seconds, peak and idle resident memory).
import_row() {
  local label=$1 name=$2 file=$3 pid port start_kb seconds status
  pid=pid_$name; pid=${!pid}; port=port_$name; port=${!port}
  start_kb=$(kb "$pid" VmRSS)
  echo 5 >"/proc/$pid/clear_refs"  # the peak (VmHWM) counts from here
  read -r status seconds < <(curl -s -o /dev/null -w '%{http_code} %{time_total}\n' \
    -H "Origin: http://127.0.0.1:$port" -F "import_file=@$file;type=application/json" \
    "http://127.0.0.1:$port/customers/import")
  [ "$status" = 303 ] || { echo "the import into $name answered $status" >&2; exit 1; }
  local peak_kb after_kb
  peak_kb=$(kb "$pid" VmHWM)
  after_kb=$(kb "$pid" VmRSS)
  sleep 10
  printf '%s\t%.2f\t%d\t%d\t%d\t%d\n' "$label" "$seconds" $((start_kb / 1024)) $((peak_kb / 1024)) \
    $((after_kb / 1024)) $(($(kb "$pid" VmRSS) / 1024))
}
printf 'import\tseconds\tMB before\tMB peak\tMB right after\tMB after 10 s idle\n'
import_row "25,000 new names into 250,000" c250k "$work/import-25k.json"
import_row "the same 25,000 again (all updates)" c250k "$work/import-25k.json"
import_row "250,000 names ($(($(wc -c <"$work/import-250k.json") / 1024)) KB) into none" import "$work/import-250k.json"
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
