#!/usr/bin/env bash
# Resident memory of zelmo_backend around the customer exports at a year: routes_fill's data
# (YEAR quotes with their follow-up documents, CUSTOMERS customers). SQLite runs the desktop
# edition; with DB=postgresql the web edition runs on a throw-away cluster
# (scripts/start-postgres). VmRSS at rest (6 s after the first views of the customer list),
# then per export (GET /customers/export, the JSON file, and GET /customers/export.csv),
# ROUNDS times: the peak during it (VmHWM, set back to the resident size before each
# export through /proc/PID/clear_refs), VmRSS right after and 10 s after, with the file's
# size. The idle return gives back what it can 2 to 4 s after the last request.
#
#   [DB=sqlite|postgresql] bench/customers_export_memory.sh [BUILD_DIR] [ROUNDS] [YEAR] [CUSTOMERS]
#   (defaults: sqlite, build, 2, 10000 quotes, 200000 customers)
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${1:-build}
rounds=${2:-2}
year=${3:-10000}
customers=${4:-200000}
backend="$build_dir/backend/zelmo_backend"
fill="$build_dir/bench/routes_fill"
. bench/bench_common.sh
bench_require_programs "$backend" "$fill"
bench_require_tools curl python3
bench_workdir customers-export-memory

bench_start_year year "$year" "$customers"
session=()
[ -z "$cookie" ] || session=(-b "zavovez_session=$cookie")
status_mb() { awk -v k="$1:" '$1 == k {printf "%.1f", $2 / 1024}' "/proc/$pid/status"; }

bench_header " (${DB:-sqlite}), year: $year quotes with their follow-up documents, $customers customers"
for _ in 1 2 3; do curl -fs -o /dev/null "${session[@]}" "$base/customers"; done
sleep 6
echo "at rest: VmRSS $(status_mb VmRSS) MB (VmHWM since start $(status_mb VmHWM) MB)"
printf '%-22s %5s %9s %9s %12s %12s %8s\n' export round "rest MB" "peak MB" "right after" "10 s after" "file MB"
for round in $(seq "$rounds"); do
  for path in /customers/export /customers/export.csv; do
    rest=$(status_mb VmRSS)
    echo 5 >"/proc/$pid/clear_refs"  # VmHWM from here
    size=$(curl -fs -o "$work/export" -w '%{size_download}' "${session[@]}" "$base$path")
    peak=$(status_mb VmHWM)
    right_after=$(status_mb VmRSS)
    sleep 10
    printf '%-22s %5s %9s %9s %12s %12s %8s\n' "$path" "$round" "$rest" "$peak" "$right_after" \
      "$(status_mb VmRSS)" "$(python3 -c "print(f'{$size / 2**20:.1f}')")"
  done
done
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
