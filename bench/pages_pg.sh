#!/usr/bin/env bash
# The dashboard and the quote list of the web edition on PostgreSQL, over HTTP with wrk:
# a throw-away cluster (scripts/start-postgres), one or two release zelmo_backend processes
# on it behind a round-robin haproxy (one backend too, so one and two are measured on the
# same path; PROXY=0 measures one backend directly), signed in as the start-up
# administrator, with QUOTES quotes stored through POST /quotes, PARAMETERS parameters of 20
# points and CUSTOMERS customers imported. Per page: at 1 connection
# the p50, the backends' CPU per request and PostgreSQL's own CPU per request (all the
# cluster's processes, from /proc/PID/stat); at 64 connections the requests/s.
#
#   bench/pages_pg.sh [BUILD_DIR] [DURATION] [BACKENDS] [QUOTES] [PARAMETERS] [CUSTOMERS]
#   (defaults: build, 5s, 1, and a year: 10000 quotes, 10000 parameters, 2000 customers)
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${1:-build}
duration=${2:-5s}
backends=${3:-1}
quotes=${4:-10000}
parameters=${5:-10000}
customers=${6:-2000}
backend="$build_dir/backend/zelmo_backend"
. bench/bench_common.sh
bench_require_programs "$backend"
bench_require_tools wrk curl python3 haproxy
bench_workdir pages-pg
pg_state=
stop_cluster() { [ -z "$pg_state" ] || ZELMO_TEST_PG_STATE="$pg_state" scripts/stop-postgres >/dev/null 2>&1; }
bench_cleanup_hook=stop_cluster

random_text() { head -c 24 /dev/urandom | base64 | tr -d '/+='; }

eval "$(scripts/start-postgres)"
pg_state=$ZELMO_TEST_PG_STATE
pg_dir=$(sed -n 's/^PG_DIR=//p' "$pg_state")
admin_password=$(random_text)
secret=$(random_text)
data_key=$(random_text)

backend_pids=()
backend_ports=()
for i in $(seq "$backends"); do
  port=$(bench_free_port)
  mkdir -p "$work/b$i"
  ZELMO_MODE=web DATABASE_URL="$ZELMO_TEST_PG_URL" ZELMO_DATA_DIR="$work/b$i/data" HOME="$work/b$i" \
    ZELMO_DEV_SECRET_KEY="$secret" ZELMO_DEV_DATA_ENCRYPTION_KEY="$data_key" \
    BOOTSTRAP_ADMIN_PASSWORD="$admin_password" \
    "$backend" --port "$port" >"$work/b$i.out" 2>&1 &
  pids+=($!)
  backend_pids+=($!)
  backend_ports+=("$port")
  bench_wait_health "http://127.0.0.1:$port" 600 || { cat "$work/b$i.out" >&2; exit 1; }
done

# One backend goes behind the same proxy as two, so both pay its hop alike; with PROXY=0
# one backend is measured directly.
port=${backend_ports[0]}
if [ "$backends" -gt 1 ] || [ "${PROXY:-1}" = 1 ]; then
  port=$(bench_free_port)
  {
    printf 'global\n  maxconn 4096\ndefaults\n  mode http\n  timeout connect 5s\n'
    printf '  timeout client 60s\n  timeout server 60s\n  option http-keep-alive\n'
    printf 'frontend pages\n  bind 127.0.0.1:%s\n  default_backend zelmo\n' "$port"
    printf 'backend zelmo\n  balance roundrobin\n'
    for i in "${!backend_ports[@]}"; do printf '  server b%s 127.0.0.1:%s\n' "$i" "${backend_ports[$i]}"; done
  } >"$work/haproxy.cfg"
  haproxy -f "$work/haproxy.cfg" -db >"$work/haproxy.out" 2>&1 &
  pids+=($!)
  bench_wait_health "http://127.0.0.1:$port" 100 || { cat "$work/haproxy.out" >&2; exit 1; }
fi
base="http://127.0.0.1:$port"
direct="http://127.0.0.1:${backend_ports[0]}"

curl -s -o /dev/null -c "$work/jar" -H "Origin: $direct" \
  --data-urlencode username=admin --data-urlencode "password=$admin_password" "$direct/login"
cookie=$(awk '$6 == "zavovez_session" {print $7}' "$work/jar")
[ -n "$cookie" ] || { echo "sign-in failed" >&2; exit 1; }
# Every answer of the fill must be a success (2xx, or the 303 of a stored form): a refused
# fill stops the benchmark instead of measuring an emptier database.
check_codes() {
  local what=$1 bad
  bad=$(grep -cvE '^(2[0-9][0-9]|303)$' "$work/codes" || true)
  [ "$bad" = 0 ] || { echo "$what: $bad requests refused ($(sort "$work/codes" | uniq -c | xargs))" >&2; exit 1; }
}
post() {
  curl -s -o /dev/null -w '%{http_code}\n' -b "zavovez_session=$cookie" -H "Origin: $direct" "$@" >"$work/codes"
  check_codes "POST $*"
}
upload() {
  curl -s -o /dev/null -w '%{http_code}\n' -b "zavovez_session=$cookie" -H "Origin: $direct" \
    -F "import_file=@$2;type=application/json" "$direct$1" >"$work/codes"
  check_codes "import $1"
}
fetch() { curl -sf -b "zavovez_session=$cookie" "$direct$1" >"$2"; }
echo "filling ($parameters parameters of 20 points, $customers customers, $quotes quotes) ..." >&2
# One parameter and one customer through their forms, exported and multiplied into import
# files (the names the routes read: name/category/unit_label, x_value/y_value,
# customer/customer_address).
post --data-urlencode "name=Karton" --data-urlencode "category=Material" \
  --data-urlencode "unit_label=Stk" "$direct/settings/parameters"
for q in 1 10 50 100 250 500 1000 2000 3000 4000 5000 6000 7000 8000 9000 10000 15000 20000 30000 50000; do
  post -d "x_value=$q&y_value=$((q / 4 + 2))" "$direct/settings/parameters/1/points"
done
post --data-urlencode "customer=Muster AG" --data-urlencode "customer_address=Bahnhofstrasse 1
8001 Zürich" "$direct/customers"
fetch /settings/export "$work/catalogue.json"
fetch /customers/export "$work/customers.json"
python3 - "$work" "$parameters" "$customers" <<'PY'
import copy, json, sys
work, parameters, customers = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
catalogue = json.load(open(f"{work}/catalogue.json"))
key = next(k for k, v in catalogue.items() if isinstance(v, list) and v and isinstance(v[0], dict) and "points" in v[0])
first = catalogue[key][0]
catalogue[key] = []
for n in range(parameters):
    entry = copy.deepcopy(first)
    entry["name"] = f"Karton {n + 1}"
    entry["category"] = f"Material {n % 40 + 1}"
    catalogue[key].append(entry)
json.dump(catalogue, open(f"{work}/catalogue.json", "w"))
people = json.load(open(f"{work}/customers.json"))
key = next(k for k, v in people.items() if isinstance(v, list) and v)
first = people[key][0]
people[key] = []
for n in range(customers):
    entry = copy.deepcopy(first)
    entry["name"] = f"Kunde {n + 1} AG"
    people[key].append(entry)
json.dump(people, open(f"{work}/customers.json", "w"))
PY
upload /settings/import "$work/catalogue.json"
upload /customers/import "$work/customers.json"
# The quotes through POST /quotes, in one curl process over one kept-alive connection
# (each transfer of the config names its own options: `next` resets them).
for i in $(seq "$quotes"); do
  [ "$i" = 1 ] || echo next
  printf 'url = "%s/quotes"\ndata = "customer=Kunde %d AG&title=Offerte %d&quantity_1=%d"\n' \
    "$direct" $((i % customers + 1)) "$i" "$i"
  printf 'header = "Origin: %s"\ncookie = "zavovez_session=%s"\noutput = "/dev/null"\n' "$direct" "$cookie"
  printf 'silent\nwrite-out = "%%{http_code}\\n"\n'
done >"$work/quotes.cfg"
curl -K "$work/quotes.cfg" >"$work/codes"
check_codes "POST /quotes"
[ "$(wc -l <"$work/codes")" = "$quotes" ] || { echo "POST /quotes: $(wc -l <"$work/codes") answers for $quotes quotes" >&2; exit 1; }

cat >"$work/page.lua" <<LUA
request = function()
  return wrk.format("GET", wrk.path, {["Cookie"] = "zavovez_session=$cookie"})
end
done = function(summary, latency, requests)
  io.write(string.format("RESULT %d %d %.3f %.3f %.3f\n", summary.requests,
    summary.errors.status + summary.errors.connect + summary.errors.read +
    summary.errors.write + summary.errors.timeout,
    summary.duration / 1e6, latency:percentile(50) / 1000, latency:percentile(99) / 1000))
end
LUA

cluster_pids() { local main; main=$(head -1 "$pg_dir/data/postmaster.pid"); echo "$main $(pgrep -P "$main" | xargs)"; }

# The machine's busy and idle ticks (all cores) from /proc/stat.
machine_ticks() { awk '$1 == "cpu" {print $2 + $3 + $4 + $7 + $8, $5 + $6}' /proc/stat; }

measure() {
  local name=$1 path=$2 one many b0 b1 p0 p1 m0 m1 b2 p2
  wrk -t1 -c1 -d1s -s "$work/page.lua" "$base$path" >/dev/null
  b0=$(bench_cpu_ticks "${backend_pids[@]}"); p0=$(bench_cpu_ticks $(cluster_pids))
  one=$(wrk -t1 -c1 -d"$duration" --timeout 10s -s "$work/page.lua" "$base$path" | grep '^RESULT')
  b1=$(bench_cpu_ticks "${backend_pids[@]}"); p1=$(bench_cpu_ticks $(cluster_pids))
  m0=$(machine_ticks)
  many=$(wrk -t4 -c64 -d"$duration" --timeout 10s -s "$work/page.lua" "$base$path" | grep '^RESULT')
  m1=$(machine_ticks)
  b2=$(bench_cpu_ticks "${backend_pids[@]}"); p2=$(bench_cpu_ticks $(cluster_pids))
  python3 - "$name" "$one" "$many" "$b0" "$b1" "$p0" "$p1" "$ticks_per_second" "$m0" "$m1" "$b2" "$p2" <<'PY'
import sys
name, one, many, b0, b1, p0, p1, hz, m0, m1, b2, p2 = sys.argv[1:]
r1, e1, s1, p50, _ = one.split()[1:]
r64, e64, s64, _, p99 = many.split()[1:]
r1, r64 = int(r1), int(r64)
per = lambda a, b: (int(b) - int(a)) / int(hz) * 1000 / max(r1, 1)
backend_ms, pg_ms = per(b0, b1), per(p0, p1)
# At 64 connections: the cores the backends and PostgreSQL kept busy, and the machine's share
# of busy time (the rest of it is wrk, haproxy and whatever else runs).
busy = [int(b) - int(a) for a, b in zip(m0.split(), m1.split())]
seconds = float(s64)
cores = lambda a, b: (int(b) - int(a)) / int(hz) / seconds
print(f"{name}\t{float(p50):.2f}\t{backend_ms:.2f}\t{pg_ms:.2f}\t{pg_ms / max(backend_ms, 1e-9):.2f}\t"
      f"{r1 / float(s1):.0f}\t{r64 / float(s64):.0f}\t{float(p99):.2f}\t"
      f"{cores(b1, b2):.1f} + {cores(p1, p2):.1f}\t{100 * busy[0] / max(sum(busy), 1):.0f}%\t"
      f"{int(e1) + int(e64)}")
PY
}

bench_header ", backends: $backends, proxy: $([ "$port" = "${backend_ports[0]}" ] && echo no || echo haproxy)"
printf 'page\tp50 1c ms\tbackend CPU/req ms\tPostgreSQL CPU/req ms\tPG/backend\treq/s 1c\treq/s 64c\tp99 64c ms\tcores 64c (backends + PostgreSQL)\tmachine busy 64c\terrors\n'
measure "/dashboard" /dashboard
measure "/quotes" /quotes
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
