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
