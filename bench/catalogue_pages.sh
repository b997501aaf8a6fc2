#!/usr/bin/env bash
# The CPU a catalogue page costs the server, over HTTP against the release zelmo_backend in
# the desktop edition (SQLite): /calculate and /settings of a data folder filled by
# pages_fill (10,000 parameters of 20 points, 10,000 quotes) and the first page of
# /customers of one filled by customers_fill (200,000 customers). Each page is asked a
# fixed number of times over one keep-alive connection after a warm-up; the server's CPU
# per request is its utime + stime (/proc/PID/stat) after the requests less before,
# divided by their number. Any answer other than 2xx stops the script with an error.
# Targets: /calculate at most 6 ms, /settings at most 5 ms, /customers at most 3 ms.
#
#   bench/catalogue_pages.sh [BUILD_DIR] [REQUESTS] [ROUNDS]     (defaults: build, 300, 3)
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${1:-build}
requests=${2:-300}
rounds=${3:-3}
backend="$build_dir/backend/zelmo_backend"
pages_fill="$build_dir/bench/pages_fill"
customers_fill="$build_dir/bench/customers_fill"
. bench/bench_common.sh
bench_require_programs "$backend" "$pages_fill" "$customers_fill"
bench_require_tools curl python3
bench_workdir catalogue-pages

echo "filling (10,000 parameters of 20 points, 10,000 quotes; 200,000 customers) ..." >&2
mkdir -p "$work/catalogue" "$work/customers"
"$pages_fill" "$work/catalogue/data" "$work/preview.json" >"$work/fill-catalogue.out" 2>&1 ||
  { cat "$work/fill-catalogue.out" >&2; exit 1; }
"$customers_fill" "$work/customers/data" 200000 >"$work/fill-customers.out" 2>&1 ||
  { cat "$work/fill-customers.out" >&2; exit 1; }

bench_start_desktop catalogue
bench_start_desktop customers

# ask PORT PATH COUNT: COUNT GETs over one connection; fails on any answer but 2xx.
ask() {
  python3 - "$1" "$2" "$3" <<'PY'
import http.client, sys
port, path, count = int(sys.argv[1]), sys.argv[2], int(sys.argv[3])
conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
headers = {"Origin": f"http://127.0.0.1:{port}"}
for _ in range(count):
    conn.request("GET", path, headers=headers)
    answer = conn.getresponse()
    answer.read()
    if not 200 <= answer.status < 300:
        sys.exit(f"GET {path}: {answer.status}")
PY
}

# measure LABEL NAME PATH: one row (CPU per request in ms, page size in KB).
measure() {
  local label=$1 name=$2 path=$3 pid port before after bytes
  pid=pid_$name; pid=${!pid}; port=port_$name; port=${!port}
  ask "$port" "$path" 30
  bytes=$(curl -fs "http://127.0.0.1:$port$path" | wc -c)
  before=$(bench_cpu_ticks "$pid")
  ask "$port" "$path" "$requests"
  after=$(bench_cpu_ticks "$pid")
  python3 -c "import sys; print(f'{sys.argv[1]}\t{(int(sys.argv[3]) - int(sys.argv[2])) / int(sys.argv[4]) * 1000 / int(sys.argv[5]):.2f}\t{int(sys.argv[6]) / 1024:.1f}')" \
    "$label" "$before" "$after" "$ticks_per_second" "$requests" "$bytes"
}

bench_header
echo "$requests requests per page and round over one connection, $rounds rounds taking turns"
printf 'page\tCPU/req ms\tKB\n'
for round in $(seq "$rounds"); do
  measure "/calculate" catalogue /calculate
  measure "/settings" catalogue /settings
  measure "/customers" customers /customers
done
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
