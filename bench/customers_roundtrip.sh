#!/usr/bin/env bash
# The customers' round trip over HTTP against the release zelmo_backend in the desktop
# edition (SQLite): COUNT customers (customers_fill: name, address, e-mail, phone) exported
# with GET /customers/export, the file imported with POST /customers/import into an empty
# data folder, and that folder's own export compared with the first (every customer, every
# field). Per step: seconds, the file's size, and the serving backend's resident
# memory before, at its peak (VmHWM, reset before the step) and after 10 s idle.
#
#   bench/customers_roundtrip.sh [BUILD_DIR] [COUNT...]   (defaults: build, 40000 250000)
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${1:-build}
shift || true
counts=("$@")
[ ${#counts[@]} -gt 0 ] || counts=(40000 250000)
backend="$build_dir/backend/zelmo_backend"
fill="$build_dir/bench/customers_fill"
. bench/bench_common.sh
bench_require_programs "$backend" "$fill"
bench_require_tools curl python3
bench_workdir customers-roundtrip

mb() { awk -v key="$2:" '$1 == key {printf "%.1f", $2 / 1024}' "/proc/$1/status"; }

# step NAME METHOD... : runs curl against the backend NAME, prints seconds and the memory.
step() {
  local name=$1 pid port before result peak
  shift
  pid=pid_$name; pid=${!pid}; port=port_$name; port=${!port}
  before=$(mb "$pid" VmRSS)
  echo 5 >"/proc/$pid/clear_refs"  # the peak (VmHWM) counts from here
  result=$(curl -s -H "Origin: http://127.0.0.1:$port" -w '%{http_code} %{time_total}' "$@" \
    "http://127.0.0.1:$port${path}")
  peak=$(mb "$pid" VmHWM)
  sleep 10
  echo "$result $before $peak $(mb "$pid" VmRSS)"
}

bench_header
printf 'customers\tstep\tstatus\tseconds\tfile MB\tMB before\tMB peak\tMB after 10 s\n'
for count in "${counts[@]}"; do
  for name in "from$count" "into$count"; do mkdir -p "$work/$name"; done
  "$fill" "$work/from$count/data" "$count" >"$work/fill-$count.out" 2>&1 || { cat "$work/fill-$count.out" >&2; exit 1; }
  "$fill" "$work/into$count/data" 0 >>"$work/fill-$count.out" 2>&1 || { cat "$work/fill-$count.out" >&2; exit 1; }
  bench_start_desktop "from$count"
  bench_start_desktop "into$count"
  file="$work/export-$count.json"
  size_mb() { python3 -c "import os, sys; print(f'{os.path.getsize(sys.argv[1]) / 2**20:.1f}')" "$1"; }
  path=/customers/export
  read -r status seconds before peak after < <(step "from$count" -o "$file")
  printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$count" export "$status" "$seconds" "$(size_mb "$file")" "$before" "$peak" "$after"
  path=/customers/import
  read -r status seconds before peak after < <(step "into$count" -o /dev/null -F "import_file=@$file;type=application/json")
  printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$count" import "$status" "$seconds" "$(size_mb "$file")" "$before" "$peak" "$after"
  [ "$status" = 303 ] || { echo "the import of $count customers answered $status" >&2; exit 1; }
  path=/customers/export
  read -r status seconds before peak after < <(step "into$count" -o "$work/again-$count.json")
  python3 - "$file" "$work/again-$count.json" "$count" <<'PY'
import json, sys
first, again, count = json.load(open(sys.argv[1])), json.load(open(sys.argv[2])), int(sys.argv[3])
# The import adds the customers in the file's order within a few seconds, so the newest-first
# export of the copy may list customers of one second the other way round: compared as sets.
key = lambda entry: json.dumps(entry, sort_keys=True)
same = sorted(map(key, first["customers"])) == sorted(map(key, again["customers"])) and len(first["customers"]) == count
print(f"{count}\tround trip\t{'whole' if same else 'DIFFERS'}\t{len(again['customers'])} customers back")
if not same:
    sys.exit(1)
PY
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  pids=()
  rm -rf "$work/from$count" "$work/into$count" "$file" "$work/again-$count.json"
done
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
