#!/usr/bin/env bash
# A backup of a year and its restore, over HTTP against the release zelmo_backend in the
# desktop edition (SQLite): the first-run setup, then PARAMETERS parameters of 20 points and
# CUSTOMERS customers through their forms and imports, QUOTES quotes through POST /quotes,
# and FILES documents and logos of 64 KiB each (random bytes) in the managed folders. Then
# ROUNDS times POST /settings/backups/create (wall time of the answer) and POST
# /settings/backups/restore of the archive (wall time, and the backend's peak resident
# memory over the request: VmHWM reset before, so the upload, the checks, the safety backup
# and the restore all count), with the backend's resident memory before.
#
#   bench/backup_http.sh [BUILD_DIR] [ROUNDS] [QUOTES] [PARAMETERS] [CUSTOMERS] [FILES]
#   (defaults: build, 3, and a year: 10000 quotes, 10000 parameters, 2000 customers, 40 files)
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${1:-build}
rounds=${2:-3}
quotes=${3:-10000}
parameters=${4:-10000}
customers=${5:-2000}
files=${6:-40}
backend="$build_dir/backend/zelmo_backend"
. bench/bench_common.sh
bench_require_programs "$backend"
bench_require_tools curl python3
bench_workdir backup-http

bench_start_desktop year
base="http://127.0.0.1:$port_year"
data="$work/year/data"

echo "filling ($parameters parameters of 20 points, $customers customers, $quotes quotes, $files files) ..." >&2
bench_base=$base bench_cookie=
bench_post --data-urlencode "company_name=Muster AG" "$base/setup"
bench_fill_year "$base" "" "$parameters" "$customers" "$quotes"
# What a year leaves in the managed folders: PDF copies and logos (incompressible bytes).
for i in $(seq "$files"); do
  folder=documents/$((2026 - i % 2))
  [ $((i % 10)) = 0 ] && folder=logos
  mkdir -p "$data/$folder"
  head -c 65536 /dev/urandom >"$data/$folder/datei-$i.bin"
done

kb() { awk -v key="$2:" '$1 == key {print $2}' "/proc/$1/status"; }
now() { date +%s.%N; }
# timed NAME CURL-ARGS...: runs one request that must answer 303; prints its seconds.
timed() {
  local name=$1 start end code
  shift
  start=$(now)
  code=$(curl -s -o /dev/null -w '%{http_code}' -H "Origin: $base" "$@")
  end=$(now)
  [ "$code" = 303 ] || { echo "$name answered $code" >&2; exit 1; }
  python3 -c "print(f'{$end - $start:.2f}')"
}

bench_header ", quotes: $quotes, parameters: $parameters, customers: $customers, files: $files"
echo "database: $(du -m "$data/data/zelmo.db" | cut -f1) MB (before the first backup)"
printf 'round\tcreate s\tarchive MB\trestore s\trestore peak MB\tresident before MB\n'
for round in $(seq "$rounds"); do
  rm -f "$data"/backups/ZELMO-Backup-*.zip
  create_s=$(timed create -X POST "$base/settings/backups/create")
  archive=$(ls -t "$data"/backups/ZELMO-Backup-*.zip | head -1)
  cp "$archive" "$work/upload.zip"
  archive_mb=$(python3 -c "import os; print(f'{os.path.getsize(\"$work/upload.zip\") / 1e6:.1f}')")
  before_kb=$(kb "$pid_year" VmRSS)
  echo 5 >"/proc/$pid_year/clear_refs"  # the peak (VmHWM) counts from here
  restore_s=$(timed restore -F "backup_file=@$work/upload.zip;type=application/zip" \
    "$base/settings/backups/restore")
  peak_kb=$(kb "$pid_year" VmHWM)
  printf '%s\t%s\t%s\t%s\t%.1f\t%.1f\n' "$round" "$create_s" "$archive_mb" "$restore_s" \
    "$(echo "$peak_kb / 1024" | bc -l)" "$(echo "$before_kb / 1024" | bc -l)"
done
# The restored installation still serves the year.
curl -sf -o /dev/null "$base/quotes" || { echo "GET /quotes failed after the restore" >&2; exit 1; }
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
