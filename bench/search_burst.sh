#!/usr/bin/env bash
# A burst of searches beside the other pages, at a year: routes_fill's data (YEAR quotes,
# each with its work order, delivery note and invoice; CUSTOMERS customers "Kunde N Town"
# in Zürich). SQLite runs the desktop edition; with DB=postgresql the web edition runs on a
# throw-away cluster (scripts/start-postgres), signed in as the start-up administrator.
#
#   burst     64 connections with wrk on /search?q=QUERY for DURATION; meanwhile, every
#             0.5 s, /invoices, /settings, /dashboard and /health one after the other
#             (curl -m 5: "000 5.00" is a page that answered nothing within 5 s); then
#             the server's CPU in the second after wrk left (the backend's, and on
#             PostgreSQL the cluster's), the time until a half second passes without its
#             CPU, and the four pages once more
#   abandoned SEARCHES searches at once, each given up after 0.3 s, then /dashboard at once;
#             again, then the server's CPU in the second after and, on PostgreSQL, how long
#             until no statement runs there any more (pg_stat_activity every 0.1 s; the
#             first look takes a psql start, about 0.3 s)
# First cold, on a backend that has not searched yet (the first searches after a start read
# the match keys of every customer and document): a burst of "Kunde", then after new starts
# the abandoned searches and one search alone. Then warm, per query (a common word, a part
# of the documents' numbers, the empty query, one that matches nothing, the town every
# customer lives in): a burst and the abandoned searches; last, the same for EXPORTS
# customer exports (/customers/export.csv). A server that works on for clients that left
# shows as CPU after them.
#
#   [DB=sqlite|postgresql] bench/search_burst.sh [BUILD_DIR] [DURATION] [YEAR] [CUSTOMERS]
#       [SEARCHES] [EXPORTS]
#   (defaults: sqlite, build, 10s, 10000 quotes, 200000 customers, 48, 16)
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${1:-build}
duration=${2:-10s}
year=${3:-10000}
customers=${4:-200000}
searches=${5:-48}
exports=${6:-16}
backend="$build_dir/backend/zelmo_backend"
fill="$build_dir/bench/routes_fill"
. bench/bench_common.sh
bench_require_programs "$backend" "$fill"
bench_require_tools wrk curl python3
[ "${DB:-sqlite}" != postgresql ] || bench_require_tools psql
bench_workdir search-burst

queries=("Kunde" "2026-105" "" "qxzwv" "z%C3%BCrich")
pages=(/invoices /settings /dashboard /health)

bench_start_year year "$year" "$customers"
session=()
[ -z "$cookie" ] || session=(-b "zavovez_session=$cookie")
cookie_lua=
[ -z "$cookie" ] || cookie_lua=", [\"Cookie\"] = \"zavovez_session=$cookie\""
cat >"$work/search.lua" <<LUA
request = function()
  return wrk.format("GET", nil, {["Origin"] = "$base"$cookie_lua})
end
done = function(summary, latency, requests)
  io.write(string.format("RESULT %d %d %d %.0f %.0f %.0f\n", summary.requests,
    summary.errors.status, summary.errors.connect + summary.errors.read + summary.errors.write,
    latency:percentile(50) / 1000, latency:percentile(99) / 1000, latency.max / 1000))
end
LUA

page_time() {
  curl -s -o /dev/null -w '%{http_code} %{time_total}' -m "${2:-5}" "${session[@]}" "$base$1" || true
}
# The server's CPU seconds in the next second, without a request: the backend's, and on
# PostgreSQL the cluster's beside it.
cpu_second() {
  local b0 b1 c0 c1 cluster
  cluster=$(bench_cluster_pids)
  b0=$(bench_cpu_ticks "$pid"); c0=$(bench_cpu_ticks $cluster)
  sleep 1
  b1=$(bench_cpu_ticks "$pid"); c1=$(bench_cpu_ticks $cluster)
  python3 -c "print(f'backend {($b1 - $b0) / $ticks_per_second:.2f}' + ('' if not '$cluster' else f', cluster {($c1 - $c0) / $ticks_per_second:.2f}'))"
}
running() {
  psql -X -At "$ZELMO_TEST_PG_URL" -c \
    "SELECT COUNT(*) FROM pg_stat_activity WHERE state = 'active' AND application_name = 'zelmo_bench_backend'"
}
# Seconds until no statement runs on PostgreSQL ("-" on the desktop).
idle_on_postgres() {
  [ "${DB:-sqlite}" = postgresql ] || { echo -; return; }
  local started i
  started=$(date +%s.%N)
  for i in $(seq 300); do
    if [ "$(running)" = 0 ]; then python3 -c "import time; print(f'{time.time() - $started:.2f}')"; return; fi
    sleep 0.1
  done
  echo "not within 30"
}
# give_up COUNT PATH: COUNT requests at once, each given up after 0.3 s.
give_up() {
  local i clients=()
  for i in $(seq "$1"); do
    curl -s -o /dev/null --max-time 0.3 "${session[@]}" "$base$2" &
    clients+=($!)
  done
  wait "${clients[@]}" || true  # each ends by its own time limit
}
# The pages timed one after the other until $work/stop exists, "path status seconds" lines.
probe() {
  local page
  while [ ! -e "$work/stop" ]; do
    for page in "${pages[@]}"; do echo "$page $(page_time "$page")"; done
    sleep 0.5
  done
}
# path: count, slowest and median seconds, answers over 1 s, answers not 200.
summarize() {
  python3 - "$1" <<'PY'
import statistics, sys
rows = {}
for line in open(sys.argv[1]):
    path, status, seconds = line.split()
    rows.setdefault(path, []).append((status, float(seconds)))
print("    " + ", ".join(
    f"{path} n={len(r)} max={max(s for _, s in r):.3f} median={statistics.median(s for _, s in r):.3f}"
    f" over1s={sum(s > 1 for _, s in r)} not200={sum(c != '200' for c, _ in r)}"
    for path, r in rows.items()))
PY
}
# Half seconds until one without CPU (under 0.03 s) of the server, at most 30 s.
until_idle() {
  local i t0 t1 first total=0 cluster
  first=$(date +%s.%N)
  for i in $(seq 60); do
    cluster=$(bench_cluster_pids)
    t0=$(bench_cpu_ticks "$pid" $cluster); sleep 0.5; t1=$(bench_cpu_ticks "$pid" $cluster)
    total=$((total + t1 - t0))
    if [ $((t1 - t0)) -lt $(((ticks_per_second * 3 + 99) / 100)) ]; then break; fi
  done
  python3 -c "import time; print(f'then idle within {time.time() - $first:.1f} s ({$total / $ticks_per_second:.2f} s CPU till then)')"
}
# burst PATH: 64 connections on PATH with the pages probed beside them, then the server's
# CPU after wrk left.
burst() {
  local path=$1 result prober done_requests bad_status socket_errors p50 p99 slowest
  rm -f "$work/stop"
  probe >"$work/probe" &
  prober=$!
  result=$(wrk -t4 -c64 -d"$duration" --timeout 30s -s "$work/search.lua" "$base$path" | grep '^RESULT') ||
    { touch "$work/stop"; echo "wrk failed" >&2; exit 1; }
  touch "$work/stop"
  echo "  CPU in the second after the burst (s): $(cpu_second); $(until_idle)"
  wait "$prober"
  read -r _ done_requests bad_status socket_errors p50 p99 slowest <<<"$result"
  echo "  burst: $done_requests searches answered ($bad_status not 2xx/3xx, $socket_errors socket errors), latency p50 $p50 ms, p99 $p99 ms, max $slowest ms"
  echo "  pages during the burst (s):"
  summarize "$work/probe"
  echo "  pages after it: $(for page in "${pages[@]}"; do printf '%s %s, ' "$page" "$(page_time "$page")"; done)"
}
abandoned() {
  local count=$1 path=$2
  give_up "$count" "$path"
  echo "    at once: /dashboard $(page_time /dashboard) (status, s)"
  give_up "$count" "$path"
  echo "    CPU in the second after (s): $(cpu_second); idle on PostgreSQL after $(idle_on_postgres) s"
}

bench_header " (${DB:-sqlite}), year: $year quotes with their follow-up documents, $customers customers"
echo "burst: wrk 4 threads, 64 connections, $duration per query; $searches searches, $exports exports given up after 0.3 s"
for page in "${pages[@]}"; do page_time "$page" >/dev/null; done
echo "cold (the first searches after a start read the match keys):"
burst "/search?q=Kunde"
bench_restart_year
page_time /dashboard >/dev/null
echo "  after a new start, $searches searches given up after 0.3 s:"
give_up "$searches" "/search?q=Kunde"
echo "    at once: /dashboard $(page_time /dashboard) (status, s)"
bench_restart_year
page_time /dashboard >/dev/null
give_up "$searches" "/search?q=Kunde"
echo "    CPU in the second after (s): $(cpu_second); idle on PostgreSQL after $(idle_on_postgres) s"
echo "    $(until_idle)"
bench_restart_year
page_time /dashboard >/dev/null
echo "  after a new start, one search alone: /search?q=Kunde $(page_time "/search?q=Kunde" 300)"

page_time /customers/export.csv 300 >/dev/null
for query in "${queries[@]}"; do page_time "/search?q=$query" 300 >/dev/null; done
echo "warm: CPU in a second without requests (s): $(cpu_second)"
for page in "${pages[@]}"; do echo "  $page $(page_time "$page")"; done
echo "  /customers/export.csv $(page_time /customers/export.csv 300)"
for query in "${queries[@]}"; do
  path="/search?q=$query"
  echo "$path quiet: $(page_time "$path")"
  burst "$path"
  echo "  $searches searches given up after 0.3 s:"
  abandoned "$searches" "$path"
done
echo "$exports exports (/customers/export.csv) given up after 0.3 s:"
abandoned "$exports" /customers/export.csv
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
