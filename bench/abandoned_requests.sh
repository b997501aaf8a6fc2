#!/usr/bin/env bash
# Requests whose clients give up: the web edition on a throw-away PostgreSQL cluster
# (scripts/start-postgres) with PARAMETERS parameters, CUSTOMERS customers and QUOTES quotes;
# SEARCHES searches (/search?q=zürich: every customer matches) and EXPORTS exports
# (/customers/export.csv) are sent at once and abandoned after 0.3 s. Right after each burst:
# the backend's CPU in the second after the burst (a server that works on for the clients
# that left keeps its cores busy), then the answer times of /dashboard, /invoices and
# /settings a second after the burst, and how long until no statement of the backend runs
# on PostgreSQL any more (pg_stat_activity, read every 0.1 s; each read takes a psql start).
#
#   bench/abandoned_requests.sh [BUILD_DIR] [SEARCHES] [EXPORTS] [PARAMETERS] [CUSTOMERS] [QUOTES]
#   (defaults: build, 48, 16, 2000, 30000, 500; one import takes at most 40,000 customers)
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${1:-build}
searches=${2:-48}
exports=${3:-16}
parameters=${4:-2000}
customers=${5:-30000}
quotes=${6:-500}
backend="$build_dir/backend/zelmo_backend"
. bench/bench_common.sh
bench_require_programs "$backend"
bench_require_tools curl python3 psql
bench_workdir abandoned
pg_state=
stop_cluster() { [ -z "$pg_state" ] || ZELMO_TEST_PG_STATE="$pg_state" scripts/stop-postgres >/dev/null 2>&1; }
bench_cleanup_hook=stop_cluster
random_text() { head -c 24 /dev/urandom | base64 | tr -d '/+='; }

eval "$(scripts/start-postgres)"
pg_state=$ZELMO_TEST_PG_STATE
admin_password=$(random_text)
port=$(bench_free_port)
mkdir -p "$work/web"
env ZELMO_MODE=web DATABASE_URL="$ZELMO_TEST_PG_URL?application_name=zelmo_bench_backend" ZELMO_DATA_DIR="$work/web/data" HOME="$work/web" \
  ZELMO_DEV_SECRET_KEY="$(random_text)" ZELMO_DEV_DATA_ENCRYPTION_KEY="$(random_text)" \
  BOOTSTRAP_ADMIN_PASSWORD="$admin_password" "$backend" --port "$port" >"$work/web.out" 2>&1 &
pids+=($!)
backend_pid=$!
bench_wait_health "http://127.0.0.1:$port" 600 || { cat "$work/web.out" >&2; exit 1; }
base="http://127.0.0.1:$port"
curl -s -o /dev/null -c "$work/jar" -H "Origin: $base" \
  --data-urlencode username=admin --data-urlencode "password=$admin_password" "$base/login"
cookie=$(awk '$6 == "zavovez_session" {print $7}' "$work/jar")
[ -n "$cookie" ] || { echo "sign-in failed" >&2; exit 1; }
echo "filling ($parameters parameters, $customers customers, $quotes quotes) ..." >&2
bench_fill_year "$base" "$cookie" "$parameters" "$customers" "$quotes"

# Statements of the backend running now (its sessions carry their own application_name).
running() {
  psql -X -At "$ZELMO_TEST_PG_URL" -c \
    "SELECT COUNT(*) FROM pg_stat_activity WHERE state = 'active' AND application_name = 'zelmo_bench_backend'"
}
page_time() {
  curl -s -o /dev/null -w '%{http_code} %{time_total}' --max-time 30 -b "zavovez_session=$cookie" "$base$1"
}

# burst COUNT PATH: COUNT requests at once, each given up after 0.3 s; then the pages.
burst() {
  local count=$1 path=$2 i started idle_after t0 t1 clients=()
  for i in $(seq "$count"); do
    curl -s -o /dev/null --max-time 0.3 -b "zavovez_session=$cookie" "$base$path" &
    clients+=($!)
  done
  wait "${clients[@]}" || true  # each ends by its own time limit
  started=$(date +%s.%N)
  t0=$(bench_cpu_ticks "$backend_pid"); sleep 1; t1=$(bench_cpu_ticks "$backend_pid")
  echo "  backend CPU in the second after the burst: $(python3 -c "print(f'{($t1 - $t0) / $ticks_per_second:.2f}')") s"
  echo "  /dashboard $(page_time /dashboard), /invoices $(page_time /invoices), /settings $(page_time /settings) (status, s)"
  idle_after=
  for i in $(seq 300); do
    if [ "$(running)" = 0 ]; then idle_after=$(python3 -c "import time; print(f'{time.time() - $started:.2f}')"); break; fi
    sleep 0.1
  done
  echo "  idle on PostgreSQL ${idle_after:-"not within 30"} s after the burst"
}

bench_header ", $parameters parameters, $customers customers, $quotes quotes"
page_time /dashboard >/dev/null
echo "quiet: /dashboard $(page_time /dashboard), /search?q=zürich $(page_time '/search?q=z%C3%BCrich'), /customers/export.csv $(page_time /customers/export.csv)"
echo "$searches searches given up after 0.3 s:"
burst "$searches" '/search?q=z%C3%BCrich'
echo "$exports exports given up after 0.3 s:"
burst "$exports" /customers/export.csv
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
