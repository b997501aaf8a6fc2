#!/usr/bin/env bash
# Our dashboard and health routes side by side with the FastAPI peer
# (../shared/peers/fastapi-dashboard, run as it is), and the listen queue's overflows.
#
#   bench/bench_peer.sh [BUILD_DIR] [ROUNDS] [DURATION]      (make bench-peer)
#
# Starts the release zelmo_backend in the desktop edition on a free loopback port with a
# temporary data folder, saves the first-run setup, runs the peer's compare.sh against it,
# and stops everything again.
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${1:-build}
rounds=${2:-3}
duration=${3:-10s}
backend="$build_dir/backend/zelmo_backend"
peer=${PEER_DIR:-$(cd .. && pwd)/shared/peers/fastapi-dashboard}
[ -x "$backend" ] || { echo "missing $backend (make build)" >&2; exit 1; }
[ -x "$peer/compare.sh" ] || [ -f "$peer/compare.sh" ] || { echo "missing $peer/compare.sh" >&2; exit 1; }
for tool in wrk curl nstat; do command -v "$tool" >/dev/null || { echo "$tool is not installed" >&2; exit 1; }; done

data_dir=$(mktemp -d)
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()')
ZELMO_MODE=desktop ZELMO_DATA_DIR="$data_dir" HOME="$data_dir" "$backend" --port "$port" >"$data_dir/backend.out" 2>&1 &
backend_pid=$!
trap 'kill "$backend_pid" 2>/dev/null; wait "$backend_pid" 2>/dev/null; rm -rf "$data_dir"' EXIT

base="http://127.0.0.1:$port"
for _ in $(seq 100); do curl -fs "$base/health" >/dev/null && break; sleep 0.1; done
curl -fs -o /dev/null -H "Origin: $base" -F company_name="Muster AG" "$base/setup"
[ "$(curl -s -o /dev/null -w '%{http_code}' "$base/dashboard")" = 200 ] || { echo "dashboard not ready" >&2; exit 1; }

overflows() { nstat -az TcpExtListenOverflows 2>/dev/null | awk '/TcpExtListenOverflows/ {print $2}'; }
echo "machine: $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | xargs), load $(cut -d' ' -f1-3 /proc/loadavg)"
before=$(overflows)
bash "$peer/compare.sh" "$base" "$data_dir" "$rounds" "$duration"
after=$(overflows)
echo "TcpExtListenOverflows during the run (whole machine): $((after - before))"
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
