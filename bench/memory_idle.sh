#!/usr/bin/env bash
# Resident memory of zelmo_backend after bursts of load and after it has been idle.
#
#   bench/memory_idle.sh [BUILD_DIR] [DURATION] [desktop|postgres] [ROUNDS]
#
# desktop (the default): the desktop edition on SQLite under a bad-input sweep
# (malformed previews, unreadable page numbers, oversized and broken forms) mixed with the
# list pages, 64 connections with wrk.
#
# postgres: the web edition on a throw-away PostgreSQL cluster (scripts/start-postgres),
# a bad-input sweep of every route of the route table (hostile texts, over-long fields,
# broken numbers, missing fields, broken bodies; signed in and signed out) at 16
# connections beside 64 connections of ordinary signed-in pages. The load runs ROUNDS
# times (default 3), each followed by 10 s without requests, so memory that keeps growing
# from round to round shows apart from memory the allocator keeps for the next burst.
#
# VmRSS/VmHWM of the backend are printed at start, right after each load and after each
# idle pause; in postgres mode also the cluster's processes (proportional set size, so the
# shared buffers count once). A backend
# built with sanitizers (BUILD_DIR=build-asan) is stopped with SIGTERM at the end and its
# sanitizer reports make the script fail.
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${1:-build}
duration=${2:-20s}
mode=${3:-desktop}
rounds=${4:-$([ "$mode" = postgres ] && echo 3 || echo 1)}
backend="$build_dir/backend/zelmo_backend"
[ -x "$backend" ] || { echo "missing $backend" >&2; exit 1; }
case "$mode" in desktop | postgres) ;; *) echo "unknown mode: $mode" >&2; exit 1 ;; esac
for tool in wrk curl python3; do
  command -v "$tool" >/dev/null || { echo "$tool is not installed" >&2; exit 1; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/zelmo-memory-idle-XXXXXX")
backend_pid=
pg_state=
stop_all() {
  if [ -n "$backend_pid" ]; then
    kill -TERM "$backend_pid" 2>/dev/null || true
    wait "$backend_pid" 2>/dev/null || true
  fi
  [ -n "$pg_state" ] && ZELMO_TEST_PG_STATE="$pg_state" scripts/stop-postgres >/dev/null 2>&1
  rm -rf "$work"
}
trap stop_all EXIT

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()')
base="http://127.0.0.1:$port"
random_text() { head -c 24 /dev/urandom | base64 | tr -d '/+='; }
# Leaks are reported when the process ends; the sweep's 4xx answers are no errors.
# Whole stacks, so the suppressions (which name functions) match below the libraries.
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:fast_unwind_on_malloc=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1}
export LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$PWD/scripts/sanitizer-suppressions/lsan.supp:print_suppressions=0}

if [ "$mode" = postgres ]; then
  eval "$(scripts/start-postgres)"
  pg_state=$ZELMO_TEST_PG_STATE
  admin_password=$(random_text)
  ZELMO_MODE=web DATABASE_URL="$ZELMO_TEST_PG_URL" ZELMO_DATA_DIR="$work/data" HOME="$work" \
    ZELMO_DEV_SECRET_KEY="$(random_text)" ZELMO_DEV_DATA_ENCRYPTION_KEY="$(random_text)" \
    BOOTSTRAP_ADMIN_PASSWORD="$admin_password" \
    "$backend" --port "$port" >"$work/backend.out" 2>&1 &
else
  ZELMO_MODE=desktop ZELMO_DATA_DIR="$work/data" HOME="$work" "$backend" --port "$port" \
    >"$work/backend.out" 2>&1 &
fi
backend_pid=$!
for _ in $(seq 600); do curl -fs "$base/health" >/dev/null && break; sleep 0.1; done
curl -fs "$base/health" >/dev/null || { cat "$work/backend.out" >&2; exit 1; }

cookie=
if [ "$mode" = postgres ]; then
  curl -s -o /dev/null -c "$work/jar" -H "Origin: $base" \
    --data-urlencode username=admin --data-urlencode "password=$admin_password" "$base/login"
  cookie=$(awk '$6 == "zavovez_session" {print $7}' "$work/jar")
  [ -n "$cookie" ] || { echo "sign-in failed" >&2; exit 1; }
  # A refused fill stops the benchmark (2xx, or the 303 of a stored form, only).
  post() {
    local code
    code=$(curl -s -o /dev/null -w '%{http_code}' -b "zavovez_session=$cookie" -H "Origin: $base" "$@")
    case $code in 2??|303) ;; *) echo "fill refused ($code): $*" >&2; exit 1 ;; esac
  }
  # One record of each kind, so that the sweep's ids 1 and 2 find something.
  post -d "name=Karton&category=Material&unit_label=Stk" "$base/settings/parameters"
  post -d "x_value=10&y_value=2.50" "$base/settings/parameters/1/points"
  post -d "customer=Muster AG&customer_address=Bahnhofstrasse 1" "$base/customers"
  post -d "customer=Muster AG&title=Offerte&quantity_1=10" "$base/quotes"
  post -d "" "$base/quotes/1/invoice"
  post -d "" "$base/quotes/1/work-order"
  post -d "" "$base/quotes/1/delivery"
  post -d "amount=5.00" "$base/invoices/1/payments"
else
  curl -fs -o /dev/null -H "Origin: $base" -F company_name="Muster AG" "$base/setup"
fi

rss() { awk -v f="$1" '$1 == f":" {printf "%.1f MB", $2 / 1024}' "/proc/$backend_pid/status"; }
cluster_rss() {
  local dir pids total=0 pid kb
  dir=$(sed -n 's/^PG_DIR=//p' "$pg_state")
  pids="$(head -1 "$dir/data/postmaster.pid") $(pgrep -P "$(head -1 "$dir/data/postmaster.pid")" | xargs)"
  for pid in $pids; do
    kb=$(awk '$1 == "Pss:" {print $2}' "/proc/$pid/smaps_rollup" 2>/dev/null || echo 0)
    total=$((total + ${kb:-0}))
  done
  printf "%.1f MB (Pss) in %d processes" "$(echo "$total / 1024" | bc -l)" "$(echo "$pids" | wc -w)"
}
report() {
  local line="$1: VmRSS $(rss VmRSS), VmHWM $(rss VmHWM)"
  [ "$mode" = postgres ] && line+="; PostgreSQL cluster $(cluster_rss)"
  echo "$line"
}

if [ "$mode" = desktop ]; then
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
else
  # Every route of the route table; the ones that remove all records or write backups
  # would change what the sweep measures and are left out.
  grep -oE '\{[0-9]+, "(GET|POST|OPTIONS)", "[^"]+"' backend/app/assembly/route_positions.cpp |
    sed -E 's/^\{[0-9]+, "([A-Z]+)", "([^"]+)"/\1 \2/' |
    grep -vE 'delete-all|/settings/backups/(create|restore)|/settings/import$|/settings/parameters/delete-all' \
      >"$work/routes"
  # Every field name the handlers read.
  grep -rhoE '(form_param|form_optional|form_list|name_param|form\.get|form\.contains|form\.get_all)\("[a-zA-Z_0-9]+"' \
    backend/app | sed -E 's/.*\("//; s/"$//; s/_$/_1/' | sort -u >"$work/fields"
  python3 - "$work/routes" "$work/fields" "$base" >"$work/sweep.lua" <<'PY'
import sys
routes = [line.split(" ", 1) for line in open(sys.argv[1]).read().split("\n") if line]
fields = [f for f in open(sys.argv[2]).read().split() if f]
base = sys.argv[3]
ids = ["1", "2", "999999999", "abc", "-1", "0", "99999999999999999999999", "1.5", "%FF"]
named = {"document_type": ["quote", "invoice", "work_order", "delivery_note", "x%00y"],
         "filename": ["..%2F..%2Fetc%2Fpasswd", "zelmo-backup.zip", "%FF%FE"],
         "folder_name": ["data", "..", "logs"], "area_key": ["quotes", "invoices", "unknown"]}
hostile = ["<script>alert(1)</script>", "'; DROP TABLE zavovez_quotes; --", "%00%01%02%1B",
           "%FF%FE%C3", "{{ 7*7 }}", "..%2F..%2Fetc%2Fpasswd", "Ä" * 3000, "2026-13-45",
           "x%0D%0ASet-Cookie:%20a=b"]
numbers = ["1e309", "NaN", "-Infinity", "1'000'000'000'000'000'000,999", "0x1F", "12abc",
           "99999999999999999999999999", "-0", "1,2,3", "%E2%80%AF5"]
def fill(path, k):
    out = []
    for part in path.split("/"):
        if part.startswith("{") and part.endswith("}"):
            name = part[1:-1]
            values = named.get(name, ids)
            part = values[k % len(values)]
        out.append(part)
    return "/".join(out)
def bodies(k):
    # hostile texts, broken numbers, one over-long field, nothing, a broken body
    yield "&".join(f"{f}={hostile[(k + i) % len(hostile)]}" for i, f in enumerate(fields))
    yield "&".join(f"{f}={numbers[(k + i) % len(numbers)]}" for i, f in enumerate(fields))
    yield f"{fields[k % len(fields)]}=" + "x" * 25000
    yield ""
    yield "%%%&&==&=" + "%" * 500 + "&a[]=1&a[]=" + "{" * 200
def lua(s):
    return "[==[" + s + "]==]"
reqs = []
for n, (method, path) in enumerate(routes):
    for k in range(3):
        target = fill(path, n + k)
        if method == "GET":
            reqs.append((method, target + "?page=abc&q=" + hostile[k % len(hostile)] + "&per_page=1e9", ""))
        else:
            for body in bodies(n + k):
                reqs.append((method, target, body))
print(f'local origin = "{base}"')
print("local reqs = {")
for method, target, body in reqs:
    print("  {" + lua(method) + ", " + lua(target) + ", " + lua(body) + "},")
print("}")
print('''
local n = 0
local cookie = os.getenv("SWEEP_COOKIE")
request = function()
  -- A prime stride larger than the list walks it in a scattered order, so a short run
  -- (a slow sanitizer build) still reaches routes from all over the table.
  local i = (n * 7919) % #reqs + 1
  local pass = math.floor(n / #reqs)
  n = n + 1
  local r = reqs[i]
  local headers = {["Origin"] = origin}
  -- each request signed in on one pass through the list and signed out on the next
  if (i + pass) % 2 == 0 then headers["Cookie"] = "zavovez_session=" .. cookie end
  if r[1] == "POST" then headers["Content-Type"] = "application/x-www-form-urlencoded" end
  return wrk.format(r[1], r[2], headers, r[3])
end

-- the answers by status, so a sweep that never reaches the handlers shows
local threads = {}
setup = function(thread) table.insert(threads, thread) end
local counts = {}
response = function(status)
  counts[status] = (counts[status] or 0) + 1
  local parts = {}
  for k, n in pairs(counts) do table.insert(parts, k .. "=" .. n) end
  wrk.thread:set("counts_text", table.concat(parts, " "))
end
done = function()
  local total = {}
  for _, thread in ipairs(threads) do
    local text = thread:get("counts_text") or ""
    for status, n in string.gmatch(text, "(%d+)=(%d+)") do
      total[status] = (total[status] or 0) + tonumber(n)
    end
  end
  local keys = {}
  for status in pairs(total) do table.insert(keys, status) end
  table.sort(keys)
  local parts = {}
  for _, status in ipairs(keys) do table.insert(parts, status .. ": " .. total[status]) end
  io.write("answers " .. table.concat(parts, ", ") .. "\\n")
end
''')
PY
  cat >"$work/pages.lua" <<LUA
local pages = {"/dashboard", "/quotes", "/invoices", "/settings", "/calculate", "/customers",
  "/quotes/1", "/invoices/1", "/work-orders", "/delivery-notes", "/products", "/search?q=Muster"}
local i = 0
request = function()
  i = i % #pages + 1
  return wrk.format("GET", pages[i], {["Cookie"] = "zavovez_session=$cookie"})
end
LUA
fi

echo "machine: $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg); mode $mode"
report "started"
for round in $(seq "$rounds"); do
  if [ "$mode" = desktop ]; then
    wrk -t4 -c64 -d"$duration" -s "$work/sweep.lua" "$base" | grep -E 'Requests/sec|requests in'
  else
    SWEEP_COOKIE=$cookie wrk -t2 -c16 -d"$duration" -s "$work/sweep.lua" "$base" >"$work/sweep.out" &
    sweep=$!
    wrk -t2 -c64 -d"$duration" -s "$work/pages.lua" "$base" >"$work/pages.out"
    wait "$sweep"
    echo "round $round: sweep $(grep -E 'requests in' "$work/sweep.out" | xargs)" \
      "($(grep -E '^answers' "$work/sweep.out")); pages $(grep -E 'requests in' "$work/pages.out" | xargs)"
  fi
  report "round $round, right after the load"
  sleep 10
  report "round $round, after 10 s idle"
  if [ "$mode" = postgres ]; then
    # What the sweep stored: pages grow with it, and so does what the process keeps.
    counts=""
    for table in calculation_parameters customers quotes invoices pricing_history; do
      n=$(psql -X -At "$ZELMO_TEST_PG_URL" -c "SELECT COUNT(*) FROM zavovez_$table" 2>/dev/null || echo "?")
      counts+=" $table $n,"
    done
    echo "round $round, rows stored:${counts%,}"
  fi
done

kill -TERM "$backend_pid"
wait "$backend_pid" 2>/dev/null || true
backend_pid=
if grep -qE 'ERROR: (AddressSanitizer|LeakSanitizer)|runtime error:' "$work/backend.out"; then
  echo "sanitizer reports of the backend:" >&2
  cat "$work/backend.out" >&2
  exit 1
fi
