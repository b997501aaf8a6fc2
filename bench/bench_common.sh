# The start-up lines the HTTP benchmarks share; sourced, never run:
#
#   . "$(dirname "$0")/bench_common.sh"
#   bench_require_programs "$backend" "$fill"
#   bench_require_tools wrk curl python3
#   bench_workdir pages-http            # $work, removed at exit with every process in $pids
#   bench_start_desktop filled          # a desktop backend on $work/filled/data
#
# A script that has more to undo at exit sets bench_cleanup_hook to a function name.

# bench_require_programs PROGRAM...: each must be an executable file.
bench_require_programs() {
  local program
  for program in "$@"; do
    [ -x "$program" ] || { echo "missing $program (build it first)" >&2; exit 1; }
  done
}

# bench_require_tools TOOL...: each must be on the PATH.
bench_require_tools() {
  local tool
  for tool in "$@"; do
    command -v "$tool" >/dev/null || { echo "$tool is not installed (scripts/install-deps)" >&2; exit 1; }
  done
}

pids=()
bench_cleanup_hook=
bench_cleanup() {
  local pid
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  [ -z "$bench_cleanup_hook" ] || "$bench_cleanup_hook" || true
  [ -z "${work:-}" ] || rm -rf "$work"
}

# bench_workdir NAME: a fresh folder below TMPDIR (else /tmp) in $work; at exit every
# process in $pids is stopped and the folder removed.
bench_workdir() {
  work=$(mktemp -d "${TMPDIR:-/tmp}/zelmo-$1-XXXXXX")
  trap bench_cleanup EXIT
}

bench_free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'
}

# bench_wait_health URL [TENTHS]: waits until URL/health answers (default 30 s); false if not.
bench_wait_health() {
  local url=$1 tries=${2:-300}
  for _ in $(seq "$tries"); do curl -fs "$url/health" >/dev/null && return 0; sleep 0.1; done
  curl -fs "$url/health" >/dev/null
}

# bench_start_desktop NAME [ENV=VALUE...]: the desktop backend on $work/NAME/data on a free
# port, started and answering; sets port_NAME and pid_NAME and adds the process to $pids.
bench_start_desktop() {
  local name=$1 port
  shift
  port=$(bench_free_port)
  mkdir -p "$work/$name"
  env ZELMO_MODE=desktop ZELMO_DATA_DIR="$work/$name/data" HOME="$work/$name" "$@" \
    "$backend" --port "$port" >"$work/$name.out" 2>&1 &
  pids+=($!)
  printf -v "pid_$name" '%s' "$!"
  printf -v "port_$name" '%s' "$port"
  bench_wait_health "http://127.0.0.1:$port" || {
    echo "the $name server did not start" >&2; cat "$work/$name.out" >&2; exit 1
  }
}

# CPU time of processes in clock ticks (user + system, from /proc/PID/stat); a process
# that is gone counts 0.
bench_cpu_ticks() {
  local sum=0 pid t
  for pid in "$@"; do
    t=$(awk '{print $14 + $15}' "/proc/$pid/stat" 2>/dev/null || echo 0)
    sum=$((sum + t))
  done
  echo "$sum"
}
ticks_per_second=$(getconf CLK_TCK)

# The lines every result starts with: machine, commit and load.
bench_header() {
  echo "machine: $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | xargs)"
  echo "commit: $(git rev-parse --short HEAD 2>/dev/null || echo unknown)$*, load before: $(cut -d' ' -f1-3 /proc/loadavg)"
}

# bench_fill_year BASE COOKIE PARAMETERS CUSTOMERS QUOTES: a year of data through the routes
# (COOKIE empty for the desktop edition): one parameter of 20 points and one customer through
# their forms, exported and multiplied into import files (the names the routes read:
# name/category/unit_label, x_value/y_value, customer/customer_address), then the quotes
# through POST /quotes in one curl process over one kept-alive connection. Every answer must
# be a success (2xx, or the 303 of a stored form): a refused fill stops the benchmark instead
# of measuring an emptier database. Defines bench_post, bench_upload and bench_fetch on BASE.
bench_fill_year() {
  bench_base=$1 bench_cookie=$2
  local parameters=$3 customers=$4 quotes=$5 q i
  bench_post --data-urlencode "name=Karton" --data-urlencode "category=Material" \
    --data-urlencode "unit_label=Stk" "$bench_base/settings/parameters"
  for q in 1 10 50 100 250 500 1000 2000 3000 4000 5000 6000 7000 8000 9000 10000 15000 20000 30000 50000; do
    bench_post -d "x_value=$q&y_value=$((q / 4 + 2))" "$bench_base/settings/parameters/1/points"
  done
  bench_post --data-urlencode "customer=Muster AG" --data-urlencode "customer_address=Bahnhofstrasse 1
8001 Zürich" "$bench_base/customers"
  bench_fetch /settings/export "$work/catalogue.json"
  bench_fetch /customers/export "$work/customers.json"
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
  bench_upload /settings/import "$work/catalogue.json"
  bench_upload /customers/import "$work/customers.json"
  # Each transfer of the config names its own options: `next` resets them.
  for i in $(seq "$quotes"); do
    [ "$i" = 1 ] || echo next
    printf 'url = "%s/quotes"\ndata = "customer=Kunde %d AG&title=Offerte %d&quantity_1=%d"\n' \
      "$bench_base" $((i % customers + 1)) "$i" "$i"
    printf 'header = "Origin: %s"\noutput = "/dev/null"\n' "$bench_base"
    [ -z "$bench_cookie" ] || printf 'cookie = "zavovez_session=%s"\n' "$bench_cookie"
    printf 'silent\nwrite-out = "%%{http_code}\\n"\n'
  done >"$work/quotes.cfg"
  curl -K "$work/quotes.cfg" >"$work/codes"
  bench_check_codes "POST /quotes"
  [ "$(wc -l <"$work/codes")" = "$quotes" ] || { echo "POST /quotes: $(wc -l <"$work/codes") answers for $quotes quotes" >&2; exit 1; }
}

bench_check_codes() {
  local what=$1 bad
  bad=$(grep -cvE '^(2[0-9][0-9]|303)$' "$work/codes" || true)
  [ "$bad" = 0 ] || { echo "$what: $bad requests refused ($(sort "$work/codes" | uniq -c | xargs))" >&2; exit 1; }
}
bench_session() { [ -z "$bench_cookie" ] || printf '%s\n' -b "zavovez_session=$bench_cookie"; }
bench_post() {
  local session=()
  mapfile -t session < <(bench_session)
  curl -s -o /dev/null -w '%{http_code}\n' "${session[@]}" -H "Origin: $bench_base" "$@" >"$work/codes"
  bench_check_codes "POST $*"
}
bench_upload() {
  local session=()
  mapfile -t session < <(bench_session)
  curl -s -o /dev/null -w '%{http_code}\n' "${session[@]}" -H "Origin: $bench_base" \
    -F "import_file=@$2;type=application/json" "$bench_base$1" >"$work/codes"
  bench_check_codes "import $1"
}
bench_fetch() {
  local session=()
  mapfile -t session < <(bench_session)
  curl -sf "${session[@]}" -H "Origin: $bench_base" "$bench_base$1" >"$2"
}

# bench_start_year NAME QUOTES CUSTOMERS: routes_fill's data (QUOTES quotes, each with its
# work order, delivery note and invoice; CUSTOMERS customers) in a database of its own and a
# backend on it: the desktop edition on SQLite, or with DB=postgresql the web edition on a
# throw-away cluster (scripts/start-postgres, started by the first call and stopped at
# exit; one schema per NAME), signed in as the start-up administrator. Needs $backend and
# $fill; sets base, pid and cookie (empty on the desktop) and adds the backend to $pids.
bench_start_year() {
  local name=$1 quotes=$2 customers=$3 port settings
  pid=
  if [ "${DB:-sqlite}" = postgresql ] && [ -z "${bench_pg_state:-}" ]; then
    bench_stop_cluster() { ZELMO_TEST_PG_STATE="$bench_pg_state" scripts/stop-postgres >/dev/null 2>&1; }
    bench_cleanup_hook=bench_stop_cluster
    eval "$(scripts/start-postgres)"
    bench_pg_state=$ZELMO_TEST_PG_STATE
    bench_pg_dir=$(sed -n 's/^PG_DIR=//p' "$bench_pg_state")
    bench_secret=$(head -c 24 /dev/urandom | base64 | tr -d '/+=')
    bench_data_key=$(head -c 24 /dev/urandom | base64 | tr -d '/+=')
    bench_admin_password=$(head -c 24 /dev/urandom | base64 | tr -d '/+=')
  fi
  port=$(bench_free_port)
  mkdir -p "$work/$name"
  if [ "${DB:-sqlite}" = postgresql ]; then
    settings=(ZELMO_MODE=web DATABASE_URL="$ZELMO_TEST_PG_URL?application_name=zelmo_bench_backend" DB_SCHEMA="year_$name"
      DB_CREATE_SCHEMA=1 ZELMO_DATA_DIR="$work/$name/data" HOME="$work/$name"
      ZELMO_DEV_SECRET_KEY="$bench_secret" ZELMO_DEV_DATA_ENCRYPTION_KEY="$bench_data_key"
      BOOTSTRAP_ADMIN_PASSWORD="$bench_admin_password")
  else
    settings=(ZELMO_MODE=desktop ZELMO_DATA_DIR="$work/$name/data" HOME="$work/$name")
  fi
  echo "filling $name: $quotes quotes with their follow-up documents, $customers customers ..." >&2
  env "${settings[@]}" "$fill" "$quotes" "$customers" >"$work/$name.ids" 2>"$work/$name.fill" ||
    { cat "$work/$name.fill" >&2; exit 1; }
  bench_year_settings=("${settings[@]}") bench_year_name=$name bench_year_port=$port
  bench_restart_year
  cookie=
  if [ "${DB:-sqlite}" = postgresql ]; then
    curl -s -o /dev/null -c "$work/jar" -H "Origin: $base" \
      --data-urlencode username=admin --data-urlencode "password=$bench_admin_password" "$base/login"
    cookie=$(awk '$6 == "zavovez_session" {print $7}' "$work/jar")
    [ -n "$cookie" ] || { echo "sign-in failed" >&2; exit 1; }
  fi
}

# bench_restart_year: stops the backend bench_start_year started (if it runs) and starts a
# new one on the same data and port, answering; sets pid. A session stays signed in.
bench_restart_year() {
  if [ -n "${pid:-}" ] && kill -0 "$pid" 2>/dev/null; then kill "$pid"; wait "$pid" 2>/dev/null || true; fi
  env "${bench_year_settings[@]}" "$backend" --port "$bench_year_port" >>"$work/$bench_year_name.out" 2>&1 &
  pid=$!
  pids+=("$pid")
  base="http://127.0.0.1:$bench_year_port"
  bench_wait_health "$base" 600 ||
    { echo "the $bench_year_name server did not start" >&2; cat "$work/$bench_year_name.out" >&2; exit 1; }
}

# The PostgreSQL cluster's processes now (none on the desktop): its connections come and go.
bench_cluster_pids() {
  [ -n "${bench_pg_dir:-}" ] || return 0
  local main
  main=$(head -1 "$bench_pg_dir/data/postmaster.pid")
  echo "$main" $(pgrep -P "$main" | xargs)
}
