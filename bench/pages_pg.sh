#!/usr/bin/env bash
# The dashboard, the quote list and the calculate preview of the web edition on PostgreSQL,
# over HTTP with wrk: a throw-away cluster (scripts/start-postgres) with a year of data
# (QUOTES quotes stored through POST /quotes, PARAMETERS parameters of 20 points and
# CUSTOMERS customers imported), signed in as the start-up administrator, and two release
# zelmo_backend processes on it. Everything is pinned with taskset (8 cores needed):
#
#   backend 1: cores 0-1    backend 2: cores 2-3    PostgreSQL: cores 4-5    wrk: cores 6-7
#
# "One backend" sends all load to backend 1 (backend 2 stays idle on its own cores), "two"
# sends half to each: the same two wrk clients of 32 connections in both (no proxy). ROUNDS
# rounds, the order of one and two turning each round. Per page and round: at 1 connection
# (backend 1) the backend's and PostgreSQL's CPU per request (all the cluster's processes,
# from /proc/PID/stat); at 64 connections the requests/s and the cores the backends and
# PostgreSQL kept busy. At the end min / median / max over the rounds.
# STATEMENTS=1 adds, after the rounds, what PostgreSQL ran per request of each page
# (pg_stat_statements, loaded for this cluster only).
#
#   bench/pages_pg.sh [BUILD_DIR] [DURATION] [ROUNDS] [QUOTES] [PARAMETERS] [CUSTOMERS]
#   (defaults: build, 5s, 5, and a year: 10000 quotes, 10000 parameters, 2000 customers)
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${1:-build}
duration=${2:-5s}
rounds=${3:-5}
quotes=${4:-10000}
parameters=${5:-10000}
customers=${6:-2000}
backend="$build_dir/backend/zelmo_backend"
. bench/bench_common.sh
bench_require_programs "$backend"
bench_require_tools wrk curl python3 psql taskset
bench_workdir pages-pg
pg_state=
stop_cluster() { [ -z "$pg_state" ] || ZELMO_TEST_PG_STATE="$pg_state" scripts/stop-postgres >/dev/null 2>&1; }
bench_cleanup_hook=stop_cluster

random_text() { head -c 24 /dev/urandom | base64 | tr -d '/+='; }

backend_cores=(0-1 2-3)
pg_cores=4-5
wrk_cores=6-7
[ "$(nproc)" -ge 8 ] || { echo "the pinned set-up needs 8 cores, this machine has $(nproc)" >&2; exit 1; }

# The cluster's processes inherit the affinity of the pg_ctl that starts them.
eval "$(taskset -c "$pg_cores" scripts/start-postgres)"
pg_state=$ZELMO_TEST_PG_STATE
pg_dir=$(sed -n 's/^PG_DIR=//p' "$pg_state")
pg_main() { head -1 "$pg_dir/data/postmaster.pid"; }
if [ "${STATEMENTS:-0}" = 1 ]; then
  psql -X -q "$ZELMO_TEST_PG_URL" -c "ALTER SYSTEM SET shared_preload_libraries = 'pg_stat_statements'"
  as_owner=()
  [ "$(id -u)" -ne 0 ] || as_owner=(runuser -u postgres --)
  taskset -c "$pg_cores" "${as_owner[@]}" /usr/lib/postgresql/15/bin/pg_ctl -D "$pg_dir/data" -w restart >/dev/null
  psql -X -q "$ZELMO_TEST_PG_URL" -c "CREATE EXTENSION pg_stat_statements"
fi
admin_password=$(random_text)
secret=$(random_text)
data_key=$(random_text)

backend_pids=()
backend_ports=()
for i in 1 2; do
  port=$(bench_free_port)
  mkdir -p "$work/b$i"
  taskset -c "${backend_cores[$((i - 1))]}" env ZELMO_MODE=web DATABASE_URL="$ZELMO_TEST_PG_URL" ZELMO_DATA_DIR="$work/b$i/data" HOME="$work/b$i" \
    ZELMO_DEV_SECRET_KEY="$secret" ZELMO_DEV_DATA_ENCRYPTION_KEY="$data_key" \
    BOOTSTRAP_ADMIN_PASSWORD="$admin_password" \
    "$backend" --port "$port" >"$work/b$i.out" 2>&1 &
  pids+=($!)
  backend_pids+=($!)
  backend_ports+=("$port")
  bench_wait_health "http://127.0.0.1:$port" 600 || { cat "$work/b$i.out" >&2; exit 1; }
done

base=("http://127.0.0.1:${backend_ports[0]}" "http://127.0.0.1:${backend_ports[1]}")
direct=${base[0]}

curl -s -o /dev/null -c "$work/jar" -H "Origin: $direct" \
  --data-urlencode username=admin --data-urlencode "password=$admin_password" "$direct/login"
cookie=$(awk '$6 == "zavovez_session" {print $7}' "$work/jar")
[ -n "$cookie" ] || { echo "sign-in failed" >&2; exit 1; }
echo "filling ($parameters parameters of 20 points, $customers customers, $quotes quotes) ..." >&2
bench_fill_year "$direct" "$cookie" "$parameters" "$customers" "$quotes"


# The preview prices the first 50 parameters of the catalogue.
psql -X -At "$ZELMO_TEST_PG_URL" -c "SELECT id FROM zavovez_calculation_parameters ORDER BY id LIMIT 50" |
  python3 -c 'import json, sys; print(json.dumps({f"quantity_{i.strip()}": str(5 + n) for n, i in enumerate(sys.stdin) if i.strip()}))' \
  >"$work/preview.json"
for b in "${base[@]}"; do
  curl -sf -o /dev/null -b "zavovez_session=$cookie" "$b/dashboard" || { echo "GET $b/dashboard failed" >&2; exit 1; }
  curl -sf -o /dev/null -b "zavovez_session=$cookie" -H "Origin: $b" -H "Content-Type: application/json" \
    --data-binary "@$work/preview.json" "$b/calculate/preview" || { echo "POST $b/calculate/preview failed" >&2; exit 1; }
done

# One Lua script for every run: the method and body from the environment, the figures
# printed machine-readably at the end (requests, errors and non-2xx answers, seconds, p50).
cat >"$work/page.lua" <<LUA
local method = os.getenv("PAGE_METHOD") or "GET"
local body_file = os.getenv("PAGE_BODY")
local body = nil
if body_file and body_file ~= "" then
  local f = assert(io.open(body_file, "rb")); body = f:read("*a"); f:close()
end
request = function()
  local headers = {["Cookie"] = "zavovez_session=$cookie", ["Origin"] = "http://" .. wrk.host .. ":" .. wrk.port}
  if body then headers["Content-Type"] = "application/json" end
  return wrk.format(method, wrk.path, headers, body)
end
done = function(summary, latency, requests)
  io.write(string.format("RESULT %d %d %.3f %.3f\n", summary.requests,
    summary.errors.status + summary.errors.connect + summary.errors.read +
    summary.errors.write + summary.errors.timeout,
    summary.duration / 1e6, latency:percentile(50) / 1000))
end
LUA

# The cluster's CPU in clock ticks: the postmaster's own and that of its children, the
# ended ones included (cutime + cstime of the postmaster, which reaps them), so a server
# process that ends between two readings takes none of its time with it.
cluster_ticks() {
  local main child sum
  main=$(pg_main)
  sum=$(awk '{print $14 + $15 + $16 + $17}' "/proc/$main/stat")
  for child in $(pgrep -P "$main"); do
    sum=$((sum + $(awk '{print $14 + $15}' "/proc/$child/stat" 2>/dev/null || echo 0)))
  done
  echo "$sum"
}

# wrk_on TARGET1 TARGET2 CONNECTIONS DURATION PATH METHOD BODY: one wrk client per target
# at once, both on wrk's cores; prints the summed requests and errors and the longest
# duration (one "RESULT" line).
wrk_on() {
  local t1=$1 t2=$2 c=$3 d=$4 path=$5 method=$6 body=$7
  PAGE_METHOD=$method PAGE_BODY=$body taskset -c "$wrk_cores" \
    wrk -t1 -c"$c" -d"$d" --timeout 10s -s "$work/page.lua" "$t1$path" >"$work/wrk1" &
  local w1=$!
  PAGE_METHOD=$method PAGE_BODY=$body taskset -c "$wrk_cores" \
    wrk -t1 -c"$c" -d"$d" --timeout 10s -s "$work/page.lua" "$t2$path" >"$work/wrk2" &
  local w2=$!
  wait "$w1" "$w2"
  grep -h '^RESULT' "$work/wrk1" "$work/wrk2" |
    awk '{r += $2; e += $3; if ($4 > s) s = $4} END {print "RESULT", r, e, s}'
}

# one_connection PATH METHOD BODY: CPU per request of backend 1 and of the cluster at one
# connection; prints "backend_ms pg_ms errors".
one_connection() {
  local path=$1 method=$2 body=$3 b0 b1 p0 p1 one
  PAGE_METHOD=$method PAGE_BODY=$body taskset -c "$wrk_cores" \
    wrk -t1 -c1 -d1s -s "$work/page.lua" "${base[0]}$path" >/dev/null
  b0=$(bench_cpu_ticks "${backend_pids[0]}"); p0=$(cluster_ticks)
  one=$(PAGE_METHOD=$method PAGE_BODY=$body taskset -c "$wrk_cores" \
    wrk -t1 -c1 -d"$duration" --timeout 10s -s "$work/page.lua" "${base[0]}$path" | grep '^RESULT')
  b1=$(bench_cpu_ticks "${backend_pids[0]}"); p1=$(cluster_ticks)
  set -- $one
  python3 -c "
r = max(int('$2'), 1); hz = $ticks_per_second
print(f'{($b1 - $b0) / hz * 1000 / r:.3f} {($p1 - $p0) / hz * 1000 / r:.3f} $3')"
}

# many_connections BACKENDS PATH METHOD BODY: 64 connections (two clients of 32) at backend 1
# alone or at both; prints "req_per_s backend_cores pg_cores errors".
many_connections() {
  local n=$1 path=$2 method=$3 body=$4 t2 b0 b1 p0 p1 many
  t2=${base[0]}
  [ "$n" = 1 ] || t2=${base[1]}
  wrk_on "${base[0]}" "$t2" 32 1s "$path" "$method" "$body" >/dev/null
  b0=$(bench_cpu_ticks "${backend_pids[@]}"); p0=$(cluster_ticks)
  many=$(wrk_on "${base[0]}" "$t2" 32 "$duration" "$path" "$method" "$body")
  b1=$(bench_cpu_ticks "${backend_pids[@]}"); p1=$(cluster_ticks)
  set -- $many
  python3 -c "
s = float('$4'); hz = $ticks_per_second
print(f'{int(\"$2\") / s:.0f} {($b1 - $b0) / hz / s:.2f} {($p1 - $p0) / hz / s:.2f} $3')"
}

pages=("/dashboard GET -" "/quotes GET -" "/calculate/preview POST $work/preview.json")
bench_header ", pinned: backends ${backend_cores[*]}, PostgreSQL $pg_cores, wrk $wrk_cores; $rounds rounds of $duration"
echo "fill: $quotes quotes, $parameters parameters of 20 points, $customers customers"
: >"$work/rows"
for round in $(seq "$rounds"); do
  order="1 2"
  [ $((round % 2)) = 1 ] || order="2 1"
  echo "round $round (order $order), load $(cut -d' ' -f1-3 /proc/loadavg)" >&2
  for page in "${pages[@]}"; do
    set -- $page
    path=$1 method=$2 body=$3
    [ "$body" != - ] || body=
    read -r backend_ms pg_ms errors1 < <(one_connection "$path" "$method" "$body")
    for n in $order; do
      read -r rate bcores pcores errors < <(many_connections "$n" "$path" "$method" "$body")
      printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$round" "$path" "$n" "$rate" "$bcores" "$pcores" \
        "$backend_ms" "$pg_ms" "$((errors + errors1))" >>"$work/rows"
    done
  done
done
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"

python3 - "$work/rows" <<'PY'
import statistics, sys
rows = [line.split("\t") for line in open(sys.argv[1]).read().splitlines()]
pages = list(dict.fromkeys(r[1] for r in rows))
def mmm(values, fmt="{:.0f}"):
    values = sorted(values)
    return " / ".join(fmt.format(v) for v in (values[0], statistics.median(values), values[-1]))
print("page\tbackends\treq/s 64c (min / median / max)\tcores 64c backends\tcores 64c PostgreSQL\terrors")
for page in pages:
    for n in ("1", "2"):
        sel = [r for r in rows if r[1] == page and r[2] == n]
        print(f"{page}\t{n}\t{mmm([float(r[3]) for r in sel])}\t{mmm([float(r[4]) for r in sel], '{:.2f}')}\t"
              f"{mmm([float(r[5]) for r in sel], '{:.2f}')}\t{sum(int(r[8]) for r in sel)}")
print()
print("page\ttwo over one (median of rates; per round min / median / max)\tbackend CPU/req 1c ms\tPostgreSQL CPU/req 1c ms\tPostgreSQL / backend 1c")
for page in pages:
    one = {r[0]: float(r[3]) for r in rows if r[1] == page and r[2] == "1"}
    two = {r[0]: float(r[3]) for r in rows if r[1] == page and r[2] == "2"}
    sel = [r for r in rows if r[1] == page and r[2] == "1"]
    ratio = statistics.median(two.values()) / statistics.median(one.values())
    print(f"{page}\t{ratio:.2f}x; {mmm([two[k] / one[k] for k in one], '{:.2f}')}\t"
          f"{mmm([float(r[6]) for r in sel], '{:.3f}')}\t{mmm([float(r[7]) for r in sel], '{:.3f}')}\t"
          f"{mmm([float(r[7]) / float(r[6]) for r in sel], '{:.2f}')}")
PY

if [ "${STATEMENTS:-0}" = 1 ]; then
  for page in "${pages[@]}"; do
    set -- $page
    path=$1 method=$2 body=$3
    [ "$body" != - ] || body=
    psql -X -q "$ZELMO_TEST_PG_URL" -c "SELECT pg_stat_statements_reset()" >/dev/null
    one=$(PAGE_METHOD=$method PAGE_BODY=$body taskset -c "$wrk_cores" \
      wrk -t1 -c1 -d"$duration" -s "$work/page.lua" "${base[0]}$path" | grep '^RESULT')
    set -- $one
    echo
    echo "$path: what PostgreSQL ran per request ($2 requests at 1 connection)"
    psql -X -q -P pager=off "$ZELMO_TEST_PG_URL" -c "SELECT round(calls::numeric / $2, 2) AS per_request,
        round((total_exec_time / $2)::numeric, 4) AS exec_ms_per_request,
        left(regexp_replace(query, '\s+', ' ', 'g'), 110) AS statement
      FROM pg_stat_statements WHERE calls >= $2 / 2 ORDER BY total_exec_time DESC LIMIT 12"
  done
fi
