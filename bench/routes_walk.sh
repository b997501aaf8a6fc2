#!/usr/bin/env bash
# One walk over every GET route of the route table (backend/app/assembly/route_positions.cpp)
# at a small folder and at a year, over HTTP with wrk at 1 connection, with the server's CPU
# per request (the backend's, and on PostgreSQL the cluster's beside it) side by side and
# their ratio. The data come from routes_fill: SMALL quotes and SMALL_CUSTOMERS customers,
# then YEAR quotes and YEAR_CUSTOMERS customers, each quote with its work order, delivery
# note and invoice. SQLite runs the desktop edition on a data folder per size; with
# DB=postgresql the web edition runs on a throw-away cluster (scripts/start-postgres), one
# schema per size, signed in as the start-up administrator. Routes that end a session, and
# the ones whose path names a file (a backup, an about folder) are left out; ROUTES (an
# extended regular expression) walks only the routes it matches. Beside the table's routes it
# walks every list and the global search with a query that matches many, one and none, and a
# search right after a write (a new customer, a changed quote): the pair's CPU, and the
# write's alone.
#
#   [DB=sqlite|postgresql] [ROUTES=REGEX] bench/routes_walk.sh [BUILD_DIR] [DURATION] [SMALL] [YEAR]
#       [SMALL_CUSTOMERS] [YEAR_CUSTOMERS]
#   (defaults: sqlite, build, 2s, 500 and 10000 quotes, 10000 and 200000 customers)
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${1:-build}
duration=${2:-2s}
small=${3:-500}
year=${4:-10000}
small_customers=${5:-10000}
year_customers=${6:-200000}
db=${DB:-sqlite}
backend="$build_dir/backend/zelmo_backend"
fill="$build_dir/bench/routes_fill"
. bench/bench_common.sh
bench_require_programs "$backend" "$fill"
bench_require_tools wrk curl python3
bench_workdir routes-walk
random_text() { head -c 24 /dev/urandom | base64 | tr -d '/+='; }

if [ "$db" = postgresql ]; then
  pg_state=
  stop_cluster() { [ -z "$pg_state" ] || ZELMO_TEST_PG_STATE="$pg_state" scripts/stop-postgres >/dev/null 2>&1; }
  bench_cleanup_hook=stop_cluster
  eval "$(scripts/start-postgres)"
  pg_state=$ZELMO_TEST_PG_STATE
  pg_dir=$(sed -n 's/^PG_DIR=//p' "$pg_state")
  secret=$(random_text)
  data_key=$(random_text)
  admin_password=$(random_text)
fi

# The GET routes, in table order, as "path".
sed -n 's/^ *{[0-9]*, "GET", "\([^"]*\)".*/\1/p' backend/app/assembly/route_positions.cpp |
  grep -vE '^/(logout|local-logout|auth/|account/return|login|register)' |
  grep -vE '\{(filename|folder_name)\}' | grep -E "${ROUTES:-.}" >"$work/routes"  || true

# Beside the table's routes: every list with a query that matches many, one and none, and the
# global search so; then a write followed by a search, as one pair, and the write alone
# ("POST path form" lines, a pair as "POST path form => GET path"). The fill's seventh quote
# is OF-2026-10007 with its AU-, LI- and RE- documents, its seventh customer kunde7@.
for list in customers quotes work-orders delivery-notes invoices search; do
  case $list in
    customers) one='kunde7%40beispiel' ;;
    quotes|search) one=OF-2026-10007 ;;
    work-orders) one=AU-2026-10007 ;;
    delivery-notes) one=LI-2026-10007 ;;
    invoices) one=RE-2026-10007 ;;
  esac
  for q in Kunde "$one" nirgends; do echo "/$list?q=$q"; done
done | grep -E "${ROUTES:-.}" >>"$work/routes" || true
{
  echo "POST /customers customer=Neukunde+Walk"
  echo "POST /quotes/{quote_id}/details title=Walk+Offerte"
  for read in "/search?q=Kunde" "/customers?q=Kunde"; do
    echo "POST /customers customer=Neukunde+Walk => GET $read"
  done
  for read in "/search?q=Kunde" "/quotes?q=Kunde" "/work-orders?q=Kunde" "/invoices?q=Kunde"; do
    echo "POST /quotes/{quote_id}/details title=Walk+Offerte => GET $read"
  done
} | grep -E "${ROUTES:-.}" >>"$work/routes" || true

# start_size NAME QUOTES CUSTOMERS: fills the size's database and starts a backend on it;
# sets base, pid, server_pids, cookie and the ids in $work/NAME.ids.
start_size() {
  local name=$1 quotes=$2 customers=$3 port
  port=$(bench_free_port)
  mkdir -p "$work/$name"
  if [ "$db" = postgresql ]; then
    local settings=(ZELMO_MODE=web DATABASE_URL="$ZELMO_TEST_PG_URL" DB_SCHEMA="walk_$name"
      DB_CREATE_SCHEMA=1 ZELMO_DATA_DIR="$work/$name/data" HOME="$work/$name"
      ZELMO_DEV_SECRET_KEY="$secret" ZELMO_DEV_DATA_ENCRYPTION_KEY="$data_key"
      BOOTSTRAP_ADMIN_PASSWORD="$admin_password")
  else
    local settings=(ZELMO_MODE=desktop ZELMO_DATA_DIR="$work/$name/data" HOME="$work/$name")
  fi
  echo "filling $name: $quotes quotes with their follow-up documents, $customers customers ..." >&2
  env "${settings[@]}" "$fill" "$quotes" "$customers" >"$work/$name.ids" 2>"$work/$name.fill" ||
    { cat "$work/$name.fill" >&2; exit 1; }
  env "${settings[@]}" "$backend" --port "$port" >"$work/$name.out" 2>&1 &
  pid=$!
  pids+=("$pid")
  base="http://127.0.0.1:$port"
  bench_wait_health "$base" || { echo "the $name server did not start" >&2; cat "$work/$name.out" >&2; exit 1; }
  cookie=
  server_pids=("$pid")
  if [ "$db" = postgresql ]; then
    curl -s -o /dev/null -c "$work/jar" -H "Origin: $base" \
      --data-urlencode username=admin --data-urlencode "password=$admin_password" "$base/login"
    cookie=$(awk '$6 == "zavovez_session" {print $7}' "$work/jar")
    [ -n "$cookie" ] || { echo "sign-in failed" >&2; exit 1; }
    local main
    main=$(head -1 "$pg_dir/data/postmaster.pid")
    server_pids=("$pid" "$main" $(pgrep -P "$main" | xargs))
  fi
  local cookie_lua=
  [ -z "$cookie" ] || cookie_lua=", [\"Cookie\"] = \"zavovez_session=$cookie\""
  cat >"$work/page.lua" <<LUA
request = function()
  return wrk.format("GET", wrk.path, {["Origin"] = "http://" .. wrk.host .. ":" .. wrk.port$cookie_lua})
end
done = function(summary, latency, requests)
  io.write(string.format("RESULT %d %d\n", summary.requests,
    summary.errors.connect + summary.errors.read + summary.errors.write + summary.errors.timeout))
end
LUA
}

# pair_lua WRITE_PATH FORM [READ_PATH]: a wrk script that sends the write, then the read,
# and so on (the write alone without a read); a pair counts as one request.
pair_lua() {
  local cookie_lua=
  [ -z "$cookie" ] || cookie_lua=", [\"Cookie\"] = \"zavovez_session=$cookie\""
  cat <<LUA
local n = 0
local read_path = "${3:-}"
request = function()
  n = n + 1
  local headers = {["Origin"] = "http://" .. wrk.host .. ":" .. wrk.port$cookie_lua}
  if read_path ~= "" and n % 2 == 0 then return wrk.format("GET", read_path, headers) end
  headers["Content-Type"] = "application/x-www-form-urlencoded"
  return wrk.format("POST", "$1", headers, "$2")
end
done = function(summary, latency, requests)
  local per = read_path ~= "" and 2 or 1
  io.write(string.format("RESULT %d %d\n", math.floor(summary.requests / per),
    summary.errors.connect + summary.errors.read + summary.errors.write + summary.errors.timeout))
end
LUA
}

# walk NAME: CPU ms per request of every route, one "path<TAB>ms<TAB>status" line each.
walk() {
  local name=$1 route path id before after one status script target
  while read -r route; do
    path=$route
    for id in quote_id order_id note_id invoice_id customer_id parameter_id product_id; do
      value=$(sed -n "s/^$id=//p" "$work/$name.ids")
      [ -n "$value" ] && [ "$value" != 0 ] || value=1
      path=${path//\{$id\}/$value}
    done
    script=$work/page.lua
    target=$path
    if [[ $path == "POST "* ]]; then
      read -r _ write form _ _ read <<<"$path"
      pair_lua "$write" "$form" "${read:-}" >"$work/pair.lua"
      script=$work/pair.lua
      target=$write
      status=$(curl -s -o /dev/null -w '%{http_code}' ${cookie:+-b "zavovez_session=$cookie"} \
        -H "Origin: $base" --data "$form" "$base$write")
    else
      status=$(curl -s -o /dev/null -w '%{http_code}' ${cookie:+-b "zavovez_session=$cookie"} \
        -H "Origin: $base" "$base$path")
    fi
    wrk -t1 -c1 -d1s --timeout 20s -s "$script" "$base$target" >/dev/null
    before=$(bench_cpu_ticks "${server_pids[@]}")
    one=$(wrk -t1 -c1 -d"$duration" --timeout 20s -s "$script" "$base$target" | grep '^RESULT')
    after=$(bench_cpu_ticks "${server_pids[@]}")
    python3 -c 'import sys; r, b, a, hz = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]); print(f"{(a - b) / hz * 1000 / max(r, 1):.2f}")' \
      "$(cut -d' ' -f2 <<<"$one")" "$before" "$after" "$ticks_per_second" |
      paste <(printf '%s' "$route") - <(printf '%s' "$status")
  done <"$work/routes" >"$work/$name.walk"
}

bench_header " ($db)"
echo "wrk: 1 connection, $duration per route; small: $small quotes, $small_customers customers; year: $year quotes, $year_customers customers"
for size in small year; do
  if [ "$size" = small ]; then start_size small "$small" "$small_customers"
  else start_size year "$year" "$year_customers"; fi
  walk "$size"
  kill "$pid"; wait "$pid" 2>/dev/null || true
done
python3 - "$work/small.walk" "$work/year.walk" <<'PY'
import sys
small = [l.rstrip("\n").split("\t") for l in open(sys.argv[1])]
year = {r[0]: r for r in (l.rstrip("\n").split("\t") for l in open(sys.argv[2]))}
print("route\tstatus\tsmall CPU/req ms\tyear CPU/req ms\tyear/small")
for route, ms, status in small:
    y = year.get(route, [route, "-", "-"])
    ratio = f"{float(y[1]) / float(ms):.1f}" if y[1] != "-" and float(ms) > 0 else "-"
    print(f"{route}\t{status}\t{ms}\t{y[1]}\t{ratio}")
PY
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
