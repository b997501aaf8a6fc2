#!/usr/bin/env bash
# Resident memory of zelmo_backend around the catalogue export (GET /settings/export) of a
# desktop data folder filled by pages_fill (10,000 parameters of 20 points, 10,000 quotes):
# VmRSS when idle before, the peak (VmHWM) over ROUNDS exports, and VmRSS 6 s after the
# last one, with the file's size. Given a second build folder, both backends serve copies
# of the same data, the exports taking turns, so the two are measured in one run.
#
#   bench/export_memory.sh [BUILD_DIR] [OTHER_BUILD_DIR] [ROUNDS]   (defaults: build, none, 3)
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${1:-build}
other_dir=${2:-}
rounds=${3:-3}
backend="$build_dir/backend/zelmo_backend"
fill="$build_dir/bench/pages_fill"
. bench/bench_common.sh
bench_require_programs "$backend" "$fill"
[ -z "$other_dir" ] || bench_require_programs "$other_dir/backend/zelmo_backend"
bench_require_tools curl python3
bench_workdir export-memory

echo "filling (10,000 parameters of 20 points, 10,000 quotes) ..." >&2
mkdir -p "$work/this"
"$fill" "$work/this/data" "$work/preview.json" >"$work/fill.out" 2>&1 || { cat "$work/fill.out" >&2; exit 1; }
[ -z "$other_dir" ] || cp -a "$work/this" "$work/other"

status_kb() { awk -v k="$2:" '$1 == k {print $2}' "/proc/$1/status"; }

bench_header
bench_start_desktop this
names=(this)
if [ -n "$other_dir" ]; then
  backend="$other_dir/backend/zelmo_backend" bench_start_desktop other
  names+=(other)
fi
# The first page view settles what every later request keeps (templates, pool, caches);
# the idle return gives back what it left 2 to 4 s after it, so idle is read after 6 s.
for name in "${names[@]}"; do
  port_var="port_$name"
  curl -fs -o /dev/null "http://127.0.0.1:${!port_var}/settings"
done
sleep 6
declare -A idle size
for name in "${names[@]}"; do
  pid_var="pid_$name"
  idle[$name]=$(status_kb "${!pid_var}" VmRSS)
done
for _ in $(seq "$rounds"); do
  for name in "${names[@]}"; do
    port_var="port_$name"
    size[$name]=$(curl -fs -o "$work/$name.json" -w '%{size_download}' \
      "http://127.0.0.1:${!port_var}/settings/export")
  done
done
sleep 6
printf '%-6s %10s %10s %10s %12s %18s\n' build "idle MB" "peak MB" "after MB" "file MB" "peak-idle / file"
for name in "${names[@]}"; do
  pid_var="pid_$name"
  peak=$(status_kb "${!pid_var}" VmHWM)
  after=$(status_kb "${!pid_var}" VmRSS)
  python3 - "$name" "${idle[$name]}" "$peak" "$after" "${size[$name]}" <<'PY'
import sys
name, idle, peak, after, size = sys.argv[1], *map(int, sys.argv[2:])
mb = lambda kb: kb / 1024
print(f"{name:<6} {mb(idle):10.1f} {mb(peak):10.1f} {mb(after):10.1f} {size / 2**20:12.1f} "
      f"{(peak - idle) * 1024 / size:18.2f}")
PY
done
