#!/usr/bin/env bash
# Resident memory of zelmo_backend after a burst of load and after it has been idle:
# a bad-input sweep (malformed previews, unreadable page numbers, oversized and broken
# forms) and the list pages at 64 connections with wrk, then VmRSS/VmHWM right after
# the load and after 10 s without requests.
#
#   bench/memory_idle.sh [BUILD_DIR] [DURATION]
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${1:-build}
duration=${2:-20s}
backend="$build_dir/backend/zelmo_backend"
[ -x "$backend" ] || { echo "missing $backend" >&2; exit 1; }
for tool in wrk curl; do command -v "$tool" >/dev/null || { echo "$tool is not installed" >&2; exit 1; }; done

work=$(mktemp -d "${TMPDIR:-/tmp}/zelmo-memory-idle-XXXXXX")
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()')
ZELMO_MODE=desktop ZELMO_DATA_DIR="$work/data" HOME="$work" "$backend" --port "$port" >"$work/backend.out" 2>&1 &
backend_pid=$!
trap 'kill "$backend_pid" 2>/dev/null; wait "$backend_pid" 2>/dev/null; rm -rf "$work"' EXIT

base="http://127.0.0.1:$port"
for _ in $(seq 200); do curl -fs "$base/health" >/dev/null && break; sleep 0.1; done
curl -fs -o /dev/null -H "Origin: $base" -F company_name="Muster AG" "$base/setup"

rss() { awk -v f="$1" '$1 == f":" {printf "%.1f MB", $2 / 1024}' "/proc/$backend_pid/status"; }
report() { echo "$1: VmRSS $(rss VmRSS), VmHWM $(rss VmHWM)"; }

cat >"$work/sweep.lua" <<LUA
local origin = "$base"
local bodies = {
  {"POST", "/calculate/preview", '{"quantity_1": "1e14", "quantity_2": "abc", "x": [' .. string.rep("1,", 2000) .. '1]}'},
  {"POST", "/calculate/preview", string.rep("{", 5000)},
  {"POST", "/calculate/preview", '{"global_adjustment_value": "NaN", "currency": "' .. string.rep("Ä", 3000) .. '"}'},
  {"GET", "/quotes?page=abc", nil},
  {"GET", "/settings?page=-1&q=" .. string.rep("%FF", 500), nil},
  {"GET", "/products?page=1e9", nil},
  {"POST", "/customers", "name=" .. string.rep("x", 20000) .. "&email=%00%01"},
  {"GET", "/dashboard", nil},
  {"GET", "/calculate", nil},
  {"GET", "/settings", nil},
}
local i = 0
request = function()
  i = i % #bodies + 1
  local b = bodies[i]
  local headers = {["Origin"] = origin}
  if b[1] == "POST" then
    headers["Content-Type"] = (b[2] == "/customers") and "application/x-www-form-urlencoded" or "application/json"
  end
  return wrk.format(b[1], b[2], headers, b[3])
end
LUA

echo "machine: $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg)"
report "started"
wrk -t4 -c64 -d"$duration" -s "$work/sweep.lua" "$base" | grep -E 'Requests/sec|requests in'
report "right after the load"
sleep 10
report "after 10 s idle"
