#!/usr/bin/env bash
# Start-up of the release zelmo_backend (desktop edition) to its first answer of
# GET /health: the process started, /health asked every millisecond on loopback; the
# median of several starts, each on a fresh data folder (the first start, which creates
# the database) and again on the same folder (a later start). The font warm-up runs on a
# thread of its own during this; its end is not waited for.
#
#   bench/startup_health.sh [BUILD_DIR] [STARTS]     (defaults: build, 9)
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${1:-build}
starts=${2:-9}
backend="$build_dir/backend/zelmo_backend"
[ -x "$backend" ] || { echo "missing $backend" >&2; exit 1; }
work=$(mktemp -d "${TMPDIR:-/tmp}/zelmo-startup-XXXXXX")
trap 'rm -rf "$work"' EXIT
echo "machine: $(nproc) cores, load before: $(cut -d' ' -f1-3 /proc/loadavg)"
python3 - "$backend" "$work" "$starts" <<'PY'
import os, socket, statistics, subprocess, sys, time
backend, work, starts = sys.argv[1], sys.argv[2], int(sys.argv[3])

def free_port():
    s = socket.socket(); s.bind(("127.0.0.1", 0)); port = s.getsockname()[1]; s.close(); return port

def health(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=0.5) as s:
            s.sendall(b"GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")
            return s.recv(64).startswith(b"HTTP/1.1 200")
    except OSError:
        return False

def start(folder):
    port = free_port()
    env = dict(os.environ, ZELMO_MODE="desktop", ZELMO_DATA_DIR=folder + "/data", HOME=folder)
    began = time.monotonic()
    process = subprocess.Popen([backend, "--port", str(port)], env=env,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        while not health(port):
            if time.monotonic() - began > 30: raise SystemExit("no /health within 30 s")
            time.sleep(0.001)
        return (time.monotonic() - began) * 1000
    finally:
        process.terminate(); process.wait()

first, later = [], []
for i in range(starts):
    folder = f"{work}/{i}"
    os.makedirs(folder)
    first.append(start(folder))
    later.append(start(folder))
for name, times in (("first start (new database)", first), ("later start", later)):
    print(f"{name}: median {statistics.median(times):.1f} ms, "
          f"min {min(times):.1f} ms, max {max(times):.1f} ms ({len(times)} starts)")
PY
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
