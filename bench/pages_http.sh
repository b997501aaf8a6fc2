#!/usr/bin/env bash
# The pages a user waits on, over HTTP with wrk, against the release zelmo_backend in the
# desktop edition (SQLite): one data folder filled through the record services by
# pages_fill (10,000 parameters of 20 points, 10,000 quotes; the preview prices 50
# parameters) and one fresh folder for the empty dashboard, both served at once. Each page
# at 1 connection (p50, the server's CPU per request from /proc/PID/stat) and at 64
# connections (requests/s, p50, p99), with the ratios the targets name: 64-connection rate
# over 1-connection rate (target at least 6) and p99 over p50 at 64 connections (target
# at most 5), and each page's 1-connection p50 over the empty dashboard's.
#
#   bench/pages_http.sh [BUILD_DIR] [DURATION]     (defaults: build, 5s)
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${1:-build}
duration=${2:-5s}
backend="$build_dir/backend/zelmo_backend"
fill="$build_dir/bench/pages_fill"
. bench/bench_common.sh
bench_require_programs "$backend" "$fill"
bench_require_tools wrk curl python3
bench_workdir pages-http

echo "filling (10,000 parameters of 20 points, 10,000 quotes) ..." >&2
mkdir -p "$work/filled" "$work/empty"
"$fill" "$work/filled/data" "$work/preview.json" >"$work/fill.out" 2>&1 || { cat "$work/fill.out" >&2; exit 1; }

bench_start_desktop filled
bench_start_desktop empty
curl -fs -o /dev/null -H "Origin: http://127.0.0.1:$port_empty" -F company_name="Muster AG" \
  "http://127.0.0.1:$port_empty/setup"

# One Lua script for every run: the method and body from the environment, the figures
# printed machine-readably at the end (requests, non-2xx answers, seconds, p50 and p99 in ms).
cat >"$work/page.lua" <<'LUA'
local method = os.getenv("PAGE_METHOD") or "GET"
local body_file = os.getenv("PAGE_BODY")
local body = nil
if body_file and body_file ~= "" then
  local f = assert(io.open(body_file, "rb")); body = f:read("*a"); f:close()
end
request = function()
  local headers = {["Origin"] = "http://" .. wrk.host .. ":" .. wrk.port}
  if body then headers["Content-Type"] = "application/json" end
  return wrk.format(method, wrk.path, headers, body)
end
done = function(summary, latency, requests)
  io.write(string.format("RESULT %d %d %.3f %.3f %.3f\n", summary.requests,
    summary.errors.status + summary.errors.connect + summary.errors.read +
    summary.errors.write + summary.errors.timeout,
    summary.duration / 1e6, latency:percentile(50) / 1000, latency:percentile(99) / 1000))
end
LUA

# measure NAME PID URL METHOD BODY: prints one table row.
measure() {
  local name=$1 pid=$2 url=$3 method=$4 body=$5
  local warm one before after many
  PAGE_METHOD=$method PAGE_BODY=$body wrk -t1 -c1 -d1s -s "$work/page.lua" "$url" >/dev/null
  before=$(bench_cpu_ticks "$pid")
  one=$(PAGE_METHOD=$method PAGE_BODY=$body wrk -t1 -c1 -d"$duration" --timeout 10s -s "$work/page.lua" "$url" | grep '^RESULT')
  after=$(bench_cpu_ticks "$pid")
  many=$(PAGE_METHOD=$method PAGE_BODY=$body wrk -t4 -c64 -d"$duration" --timeout 10s -s "$work/page.lua" "$url" | grep '^RESULT')
  python3 - "$name" "$one" "$many" "$before" "$after" "$ticks_per_second" <<'PY'
import sys
name, one, many, before, after, hz = sys.argv[1:]
r1, e1, s1, p50_1, p99_1 = one.split()[1:]
r64, e64, s64, p50_64, p99_64 = many.split()[1:]
r1, e1, r64, e64 = int(r1), int(e1), int(r64), int(e64)
rate1, rate64 = r1 / float(s1), r64 / float(s64)
cpu_ms = (int(after) - int(before)) / int(hz) * 1000 / max(r1, 1)
print(f"{name}\t{float(p50_1):.2f}\t{cpu_ms:.2f}\t{rate1:.0f}\t{rate64:.0f}\t{float(p50_64):.2f}\t"
      f"{float(p99_64):.2f}\t{rate64 / rate1:.1f}\t{float(p99_64) / float(p50_64):.1f}\t{e1 + e64}")
PY
}

filled="http://127.0.0.1:$port_filled"
bench_header
echo "wrk: 1 connection (-t1 -c1) and 64 connections (-t4 -c64), $duration each"
printf 'page\tp50 1c ms\tCPU/req ms\treq/s 1c\treq/s 64c\tp50 64c ms\tp99 64c ms\t64c/1c\tp99/p50 64c\terrors\n'
rows=$(
  measure "empty dashboard" "$pid_empty" "http://127.0.0.1:$port_empty/dashboard" GET ""
  measure "/settings" "$pid_filled" "$filled/settings" GET ""
  measure "/calculate" "$pid_filled" "$filled/calculate" GET ""
  measure "POST /calculate/preview" "$pid_filled" "$filled/calculate/preview" POST "$work/preview.json"
  measure "/quotes" "$pid_filled" "$filled/quotes" GET ""
  measure "/dashboard" "$pid_filled" "$filled/dashboard" GET ""
)
echo "$rows"
# What the filled server holds once the load is over (target: at most 100 MB after 10 s).
rss_mb() { awk '$1 == "VmRSS:" {printf "%.1f", $2 / 1024}' "/proc/$1/status"; }
echo "resident, filled server: $(rss_mb "$pid_filled") MB right after the load, peak $(awk '$1 == "VmHWM:" {printf "%.1f", $2 / 1024}' "/proc/$pid_filled/status") MB"
sleep 10
echo "resident, filled server: $(rss_mb "$pid_filled") MB after 10 s idle"
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
# Each page's 1-connection p50 over the empty dashboard's.
echo "$rows" | python3 -c '
import sys
rows = [line.split("\t") for line in sys.stdin.read().splitlines()]
base = float(rows[0][1])
print("p50 at 1 connection over the empty dashboard: " +
      ", ".join(f"{r[0]} {float(r[1]) / base:.0f}x" for r in rows[1:]))'
