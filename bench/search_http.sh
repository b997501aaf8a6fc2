#!/usr/bin/env bash
# The global search over a large customer list, over HTTP against the release
# zelmo_backend: 200,000 customers ("Kunde N Town", kundeN@beispiel.ch, an address in
# Zürich), on SQLite in the desktop edition (a data folder filled by customers_fill) or,
# with DB=postgresql, in the web edition on a throw-away PostgreSQL cluster
# (scripts/start-postgres) filled through five customer imports of 40,000.
#
# Pages (wrk, 1 connection), with the server's CPU per request (the backend's, and on
# PostgreSQL the cluster's beside it: its server time, since one connection leaves it
# nothing else to do) and the page size:
#   /search?q=kunde123456@beispiel.ch   finds one customer among 200,000 (target ≤ 50 ms)
#   /search?q=Kunde+123459+Basel        another customer, by its name
#   /search?q=zürich                    every customer matches: the first 100 are shown
#   /search                             the empty query: the first 100 of all
# then with curl the first search after a start (the match keys are read then) and, ROUNDS
# times, the first search after a write (a customer created, then one renamed): only the
# customers the write marked are read again.
#
#   [DB=sqlite|postgresql] [ROUNDS=10] bench/search_http.sh [BUILD_DIR] [DURATION]
#   (defaults: sqlite, 10 rounds, build, 5s)
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${1:-build}
duration=${2:-5s}
db=${DB:-sqlite}
rounds=${ROUNDS:-10}
backend="$build_dir/backend/zelmo_backend"
fill="$build_dir/bench/customers_fill"
. bench/bench_common.sh
bench_require_programs "$backend" "$fill"
bench_require_tools wrk curl python3
bench_workdir search-http

cookie=
server_pids=()
if [ "$db" = postgresql ]; then
  pg_state=
  stop_cluster() { [ -z "$pg_state" ] || ZELMO_TEST_PG_STATE="$pg_state" scripts/stop-postgres >/dev/null 2>&1; }
  bench_cleanup_hook=stop_cluster
  random_text() { head -c 24 /dev/urandom | base64 | tr -d '/+='; }
  eval "$(scripts/start-postgres)"
  pg_state=$ZELMO_TEST_PG_STATE
  pg_dir=$(sed -n 's/^PG_DIR=//p' "$pg_state")
  admin_password=$(random_text)
  port=$(bench_free_port)
  mkdir -p "$work/web"
  ZELMO_MODE=web DATABASE_URL="$ZELMO_TEST_PG_URL" ZELMO_DATA_DIR="$work/web/data" HOME="$work/web" \
    ZELMO_DEV_SECRET_KEY="$(random_text)" ZELMO_DEV_DATA_ENCRYPTION_KEY="$(random_text)" \
    BOOTSTRAP_ADMIN_PASSWORD="$admin_password" \
    "$backend" --port "$port" >"$work/web.out" 2>&1 &
  pids+=($!)
  pid=$!
  bench_wait_health "http://127.0.0.1:$port" 600 || { cat "$work/web.out" >&2; exit 1; }
  base="http://127.0.0.1:$port"
  curl -s -o /dev/null -c "$work/jar" -H "Origin: $base" \
    --data-urlencode username=admin --data-urlencode "password=$admin_password" "$base/login"
  cookie=$(awk '$6 == "zavovez_session" {print $7}' "$work/jar")
  [ -n "$cookie" ] || { echo "sign-in failed" >&2; exit 1; }
  echo "filling 200,000 customers through five imports ..." >&2
  for part in 0 1 2 3 4; do
    python3 - "$work/part.json" "$part" <<'PY'
import json, sys
towns = ["Zürich", "Bern", "Luzern", "Basel", "St. Gallen", "Chur", "Thun", "Biel"]
out, part = sys.argv[1], int(sys.argv[2])
people = [{"name": f"Kunde {i} {towns[i % 8]}", "email": f"kunde{i}@beispiel.ch",
           "address": f"Bahnhofstrasse {i % 200 + 1}\n8001 Zürich"}
          for i in range(part * 40000, (part + 1) * 40000)]
json.dump({"format": "zelmo_zavovez_customers", "version": 1, "customers": people},
          open(out, "w"), ensure_ascii=False)
PY
    code=$(curl -s -o /dev/null -w '%{http_code}' -b "zavovez_session=$cookie" -H "Origin: $base" \
      -F "import_file=@$work/part.json;type=application/json" "$base/customers/import")
    [ "$code" = 303 ] || { echo "import $part refused: $code" >&2; exit 1; }
  done
  # The cluster's processes beside the backend's, for the server time of a request.
  main=$(head -1 "$pg_dir/data/postmaster.pid")
  server_pids=("$pid" "$main" $(pgrep -P "$main" | xargs))
else
  echo "filling 200,000 customers ..." >&2
  mkdir -p "$work/c200k"
  "$fill" "$work/c200k/data" 200000 >"$work/fill.out" 2>&1 || { cat "$work/fill.out" >&2; exit 1; }
  bench_start_desktop c200k
  pid=$pid_c200k
  base="http://127.0.0.1:$port_c200k"
  server_pids=("$pid")
fi
session_header=()
[ -z "$cookie" ] || session_header=(-b "zavovez_session=$cookie")

cookie_lua=
[ -z "$cookie" ] || cookie_lua=", [\"Cookie\"] = \"zavovez_session=$cookie\""
cat >"$work/page.lua" <<LUA
request = function()
  return wrk.format("GET", wrk.path, {["Origin"] = "http://" .. wrk.host .. ":" .. wrk.port$cookie_lua})
end
LUA
cat >>"$work/page.lua" <<'LUA'
done = function(summary, latency, requests)
  io.write(string.format("RESULT %d %d %.3f %.3f %.3f\n", summary.requests,
    summary.errors.status + summary.errors.connect + summary.errors.read +
    summary.errors.write + summary.errors.timeout,
    summary.duration / 1e6, latency:percentile(50) / 1000, latency:percentile(99) / 1000))
end
LUA

bench_header " ($db)"
# The first search of the process reads and keeps the match keys.
first=$(curl -fs "${session_header[@]}" -o /dev/null -w '%{time_total}' "$base/search?q=kunde123456@beispiel.ch")
echo "first search after the start (keys read): $(python3 -c "print(f'{$first * 1000:.0f}')") ms wall"
echo "wrk: 1 connection (-t1 -c1), $duration each"
printf 'page\tp50 ms\tp99 ms\tCPU/req ms\tKB\tcustomers shown\terrors\n'

# measure LABEL PATH: one row (p50, p99, CPU per request, page size, customers on the page).
measure() {
  local label=$1 path=$2 before after one page
  wrk -t1 -c1 -d1s -s "$work/page.lua" "$base$path" >/dev/null
  page=$(curl -fs "${session_header[@]}" "$base$path")
  before=$(bench_cpu_ticks "${server_pids[@]}")
  one=$(wrk -t1 -c1 -d"$duration" --timeout 20s -s "$work/page.lua" "$base$path" | grep '^RESULT')
  after=$(bench_cpu_ticks "${server_pids[@]}")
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

# The first search after a write, ROUNDS times each: a new customer, then that customer
# renamed (its form posted again). Wall time of the search with curl, the only request.
write_then_search() {
  local kind=$1 i id times=()
  for i in $(seq "$rounds"); do
    if [ "$kind" = created ]; then
      curl -fs -o /dev/null "${session_header[@]}" -H "Origin: $base" \
        --data-urlencode "customer=Neukunde $i" --data-urlencode "customer_email=neu$i@beispiel.ch" \
        "$base/customers"
    else
      id=$(curl -fs "${session_header[@]}" "$base/search?q=neu$i%40beispiel.ch" |
        grep -o 'href="/customers/[0-9]*"' | head -1 | grep -o '[0-9]*')
      curl -fs -o /dev/null "${session_header[@]}" -H "Origin: $base" \
        --data-urlencode "customer=Umbenannt $i" --data-urlencode "customer_email=neu$i@beispiel.ch" \
        "$base/customers/$id"
    fi
    times+=("$(curl -fs "${session_header[@]}" -o /dev/null -w '%{time_total}' \
      "$base/search?q=kunde123456%40beispiel.ch")")
  done
  python3 - "$kind" "${times[@]}" <<'PY'
import statistics, sys
kind, times = sys.argv[1], sorted(float(t) * 1000 for t in sys.argv[2:])
print(f"first search after a customer {kind} ({len(times)} rounds): median {statistics.median(times):.2f} ms, "
      f"max {times[-1]:.2f} ms wall")
PY
}
write_then_search created
write_then_search renamed
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
