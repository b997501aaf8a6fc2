#!/usr/bin/env bash
# The global search over a large customer list, over HTTP against the release
# zelmo_backend in the desktop edition (SQLite): a data folder filled by customers_fill
# with 200,000 customers ("Kunde N Town", kundeN@beispiel.ch, an address in Zürich).
#
# Pages (wrk, 1 connection), with the server's CPU per request (its server time, since
# one connection leaves it nothing else to do) and the page size:
#   /search?q=kunde123456@beispiel.ch   finds one customer among 200,000 (target ≤ 50 ms)
#   /search?q=Kunde+123459+Basel        another customer, by its name
#   /search?q=zürich                    every customer matches: the first 100 are shown
#   /search                             the empty query: the first 100 of all
# and, once each, the first search after a start (the match keys are read then) with curl.
#
#   bench/search_http.sh [BUILD_DIR] [DURATION]     (defaults: build, 5s)
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${1:-build}
duration=${2:-5s}
backend="$build_dir/backend/zelmo_backend"
fill="$build_dir/bench/customers_fill"
. bench/bench_common.sh
bench_require_programs "$backend" "$fill"
bench_require_tools wrk curl python3
bench_workdir search-http

echo "filling 200,000 customers ..." >&2
mkdir -p "$work/c200k"
"$fill" "$work/c200k/data" 200000 >"$work/fill.out" 2>&1 || { cat "$work/fill.out" >&2; exit 1; }
bench_start_desktop c200k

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

base="http://127.0.0.1:$port_c200k"
bench_header
# The first search of the process reads and keeps the match keys.
first=$(curl -fs -o /dev/null -w '%{time_total}' "$base/search?q=kunde123456@beispiel.ch")
echo "first search after the start (keys read): $(python3 -c "print(f'{$first * 1000:.0f}')") ms wall"
echo "wrk: 1 connection (-t1 -c1), $duration each"
printf 'page\tp50 ms\tp99 ms\tCPU/req ms\tKB\tcustomers shown\terrors\n'

# measure LABEL PATH: one row (p50, p99, CPU per request, page size, customers on the page).
measure() {
  local label=$1 path=$2 before after one page
  wrk -t1 -c1 -d1s -s "$work/page.lua" "$base$path" >/dev/null
  page=$(curl -fs "$base$path")
  before=$(bench_cpu_ticks "$pid_c200k")
  one=$(wrk -t1 -c1 -d"$duration" --timeout 20s -s "$work/page.lua" "$base$path" | grep '^RESULT')
  after=$(bench_cpu_ticks "$pid_c200k")
  python3 - "$label" "$one" "$before" "$after" "$ticks_per_second" "${#page}" \
    "$(grep -o 'href="/customers/[0-9]*"' <<<"$page" | wc -l)" <<'PY'
import sys
label, one, before, after, hz, size, shown = sys.argv[1:]
requests, errors, seconds, p50, p99 = one.split()[1:]
cpu = (int(after) - int(before)) / int(hz) * 1000 / max(int(requests), 1)
print(f"{label}\t{float(p50):.2f}\t{float(p99):.2f}\t{cpu:.2f}\t{int(size) / 1024:.1f}\t{shown}\t{errors}")
PY
}
measure "/search?q=kunde123456@beispiel.ch" "/search?q=kunde123456%40beispiel.ch"
measure "/search?q=Kunde 123459 Basel" "/search?q=Kunde+123459+Basel"
measure "/search?q=zürich (all match)" "/search?q=z%C3%BCrich"
measure "/search (empty query)" "/search"
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
