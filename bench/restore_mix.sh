#!/usr/bin/env bash
# History restores beside edits: CLIENTS clients for DURATION seconds, half restoring history
# entries of the owner (POST /settings/history/{id}/restore of the entries that edits of single
# parameters made) and half adding curve points (POST .../points), on the web
# edition over PostgreSQL (a throw-away cluster, scripts/start-postgres) and on the desktop
# edition over SQLite. Each client keeps one connection and sends its next request when the
# answer is in. Prints, per database, the requests answered (restores, edits), the ones
# refused or failed, and the median and longest answer.
#
#   bench/restore_mix.sh [BUILD_DIR] [DURATION] [CLIENTS] [PARAMETERS]
#   (defaults: build, 20, 16, 200)
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${1:-build}
duration=${2:-20}
clients=${3:-16}
parameters=${4:-200}
backend="$build_dir/backend/zelmo_backend"
. bench/bench_common.sh
bench_require_programs "$backend"
bench_require_tools curl python3 psql
bench_workdir restore-mix
pg_state=
stop_cluster() { [ -z "$pg_state" ] || ZELMO_TEST_PG_STATE="$pg_state" scripts/stop-postgres >/dev/null 2>&1; }
bench_cleanup_hook=stop_cluster
random_text() { head -c 24 /dev/urandom | base64 | tr -d '/+='; }

# The driver: the ids come as JSON on standard input ({"points": [[parameter, point, x]],
# "entries": [id]}), the figures go to standard output as one line.
cat >"$work/mix.py" <<'PY'
import http.client, json, random, statistics, sys, threading, time, urllib.parse
port, cookie, duration, clients = int(sys.argv[1]), sys.argv[2], float(sys.argv[3]), int(sys.argv[4])
ids = json.load(sys.stdin)
origin = f"http://127.0.0.1:{port}"
headers = {"Origin": origin, "Content-Type": "application/x-www-form-urlencoded"}
if cookie:
    headers["Cookie"] = f"zavovez_session={cookie}"
results = {"restore": [], "edit": []}
lock = threading.Lock()
end = time.monotonic() + duration

def client(kind, seed):
    rng = random.Random(seed)
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=120)
    while time.monotonic() < end:
        if kind == "restore":
            path, body = f"/settings/history/{rng.choice(ids['entries'])}/restore", ""
        else:
            # A new point: the ids of points change with a restore, a parameter's stay.
            parameter = rng.choice(ids["points"])[0]
            path = f"/settings/parameters/{parameter}/points"
            body = urllib.parse.urlencode({"x_value": str(rng.randint(60000, 10**9)), "y_value": str(rng.randint(1, 999))})
        started = time.monotonic()
        try:
            conn.request("POST", path, body=body, headers=headers)
            answer = conn.getresponse()
            answer.read()
            status = answer.status
        except Exception:
            status = 0
            conn.close()
            conn = http.client.HTTPConnection("127.0.0.1", port, timeout=120)
        took = time.monotonic() - started
        if time.monotonic() <= end + 60:
            with lock:
                results[kind].append((status, took))

threads = [threading.Thread(target=client, args=("restore" if i % 2 == 0 else "edit", i)) for i in range(clients)]
for t in threads: t.start()
for t in threads: t.join()
done = {k: sum(1 for s, _ in v if 200 <= s < 400) for k, v in results.items()}
bad = {k: sum(1 for s, _ in v if not 200 <= s < 400) for k, v in results.items()}
times = [t for v in results.values() for _, t in v]
codes = {k: sorted({s for s, _ in v if not 200 <= s < 400}) for k, v in results.items()}
print(f"{done['restore'] + done['edit']} answered ({done['restore']} restores, {done['edit']} edits), "
      f"refused or failed: {bad['restore']} restores {codes['restore']}, {bad['edit']} edits {codes['edit']}, "
      f"median {statistics.median(times) * 1000:.0f} ms, longest {max(times):.2f} s")
PY

# ids_of COMMAND [EARLIER_IDS]: the points (with their quantities) and history entries as
# JSON, from a command that runs one statement and prints its rows, columns joined by "|";
# with the ids read before the warm-up, only the entries made since.
ids_of() {
  local points entries
  points=$($1 "SELECT p.parameter_id, p.id FROM zavovez_curve_points p ORDER BY p.parameter_id, p.id")
  entries=$($1 "SELECT id FROM zavovez_pricing_history ORDER BY id")
  python3 -c '
import json, sys
# The quantities of the fill, in the order its points were made (x is stored enciphered).
quantities = [1, 10, 50, 100, 250, 500, 1000, 2000, 3000, 4000, 5000, 6000, 7000, 8000, 9000,
              10000, 15000, 20000, 30000, 50000]
points, rank = [], {}
for a, b in (l.split("|") for l in sys.argv[1].split() if l):
    n = rank.get(a, 0)
    rank[a] = n + 1
    if n < len(quantities):
        points.append([int(a), int(b), quantities[n]])
entries = [int(l) for l in sys.argv[2].split() if l]
# Restored are the entries the warm-up made (of single parameters), never those of the fill,
# whose restore would take the catalogue away.
if len(sys.argv) > 3:
    known = set(json.load(open(sys.argv[3]))["entries"])
    entries = [e for e in entries if e not in known]
print(json.dumps({"points": points, "entries": entries}))' "$points" "$entries" ${2:+"$2"}
}

# warm_up BASE: some edits of points first, so that there are entries of single parameters
# to restore beside those of the import.
warm_up() {
  local base=$1 ids=$2
  python3 - "$ids" "$base" "$bench_cookie" <<'PY' >"$work/warm.cfg"
import json, sys
ids, base, cookie = json.load(open(sys.argv[1])), sys.argv[2], sys.argv[3]
for n, (parameter, point, x) in enumerate(ids["points"][:60:3]):
    if n:
        print("next")  # each transfer of the config names its own options
    print(f'url = "{base}/settings/parameters/{parameter}/points/{point}"')
    print(f'data = "x_value={x}&y_value={n + 7}"')
    print(f'header = "Origin: {base}"')
    if cookie:
        print(f'cookie = "zavovez_session={cookie}"')
    print('output = "/dev/null"\nsilent\nwrite-out = "%{http_code}\\n"')
PY
  curl -K "$work/warm.cfg" >"$work/codes"
  bench_check_codes "warm-up edits"
}

bench_header ", $clients clients for $duration s, $parameters parameters of 20 points"

# PostgreSQL, web edition.
eval "$(scripts/start-postgres)"
pg_state=$ZELMO_TEST_PG_STATE
admin_password=$(random_text)
port=$(bench_free_port)
mkdir -p "$work/web"
env ZELMO_MODE=web DATABASE_URL="$ZELMO_TEST_PG_URL" ZELMO_DATA_DIR="$work/web/data" HOME="$work/web" \
  ZELMO_DEV_SECRET_KEY="$(random_text)" ZELMO_DEV_DATA_ENCRYPTION_KEY="$(random_text)" \
  BOOTSTRAP_ADMIN_PASSWORD="$admin_password" "$backend" --port "$port" >"$work/web.out" 2>&1 &
pids+=($!)
bench_wait_health "http://127.0.0.1:$port" 600 || { cat "$work/web.out" >&2; exit 1; }
base="http://127.0.0.1:$port"
curl -s -o /dev/null -c "$work/jar" -H "Origin: $base" \
  --data-urlencode username=admin --data-urlencode "password=$admin_password" "$base/login"
cookie=$(awk '$6 == "zavovez_session" {print $7}' "$work/jar")
[ -n "$cookie" ] || { echo "sign-in failed" >&2; exit 1; }
bench_fill_year "$base" "$cookie" "$parameters" 10 10
pg_rows() { psql -X -At -F '|' "$ZELMO_TEST_PG_URL" -c "$1"; }
ids_of pg_rows >"$work/ids.json"
warm_up "$base" "$work/ids.json"
ids_of pg_rows "$work/ids.json" >"$work/ids2.json" && mv "$work/ids2.json" "$work/ids.json"
echo "PostgreSQL: $(python3 "$work/mix.py" "$port" "$cookie" "$duration" "$clients" <"$work/ids.json")"

# SQLite, desktop edition.
bench_start_desktop desk
base="http://127.0.0.1:$port_desk"
bench_fill_year "$base" "" "$parameters" 10 10
db_file=$(find "$work/desk" -name '*.db' -o -name '*.sqlite3' | head -1)
sqlite_rows() { python3 -c 'import sqlite3, sys
for row in sqlite3.connect(f"file:{sys.argv[1]}?mode=ro", uri=True).execute(sys.argv[2]):
    print("|".join(str(v) for v in row))' "$db_file" "$1"; }
ids_of sqlite_rows >"$work/ids.json"
warm_up "$base" "$work/ids.json"
ids_of sqlite_rows "$work/ids.json" >"$work/ids2.json" && mv "$work/ids2.json" "$work/ids.json"
echo "SQLite: $(python3 "$work/mix.py" "$port_desk" "" "$duration" "$clients" <"$work/ids.json")"
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
