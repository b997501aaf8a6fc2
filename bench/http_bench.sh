#!/usr/bin/env bash
# Requests per second of GET /health and of the dashboard page, measured with wrk on
# loopback against the release build of zelmo_backend (desktop edition, a fresh data
# folder with the first-run setup saved).
#
#   bench/http_bench.sh [build-bench]     (build it with: make bench)
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${1:-build-bench}
backend="$build_dir/backend/zelmo_backend"
[ -x "$backend" ] || { echo "missing $backend (make bench)" >&2; exit 1; }
command -v wrk >/dev/null || { echo "wrk is not installed" >&2; exit 1; }

threads=${WRK_THREADS:-4}
connections=${WRK_CONNECTIONS:-32}
duration=${WRK_DURATION:-10s}

data_dir=$(mktemp -d)
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()')
ZELMO_MODE=desktop ZELMO_DATA_DIR="$data_dir" "$backend" --port "$port" >/dev/null 2>&1 &
backend_pid=$!
trap 'kill "$backend_pid" 2>/dev/null; wait "$backend_pid" 2>/dev/null; rm -rf "$data_dir"' EXIT

base="http://127.0.0.1:$port"
for _ in $(seq 100); do curl -fs "$base/health" >/dev/null && break; sleep 0.1; done
curl -fs -o /dev/null -H "Origin: $base" -F company_name="Muster AG" "$base/setup"
[ "$(curl -s -o /dev/null -w '%{http_code}' "$base/dashboard")" = 200 ] || { echo "dashboard not ready" >&2; exit 1; }

echo "machine: $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | xargs)"
echo "wrk: $threads threads, $connections connections, $duration per route"
for path in /health /dashboard; do
  echo "== GET $path"
  wrk -t"$threads" -c"$connections" -d"$duration" --latency "$base$path" | grep -E 'Requests/sec|Latency|Non-2xx|50%|99%'
done
