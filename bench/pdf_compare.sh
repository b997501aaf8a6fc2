#!/usr/bin/env bash
# Our quote and invoice PDFs against the same pages laid out with ReportLab, in one run.
# Short renders are bimodal with address-space randomisation: every figure is the
# median over several processes started with `setarch -R`.
#   bench/pdf_compare.sh [build-bench]
set -euo pipefail
BUILD=${1:-build-bench}
BENCH="$BUILD/bench/pdf_bench"
PROCESSES=${PROCESSES:-9}
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
"$BENCH" fixtures "$WORK" >/dev/null
NORAND="setarch $(uname -m) -R"

median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }

run_many() {  # command...: median of the first field over PROCESSES processes
  for _ in $(seq "$PROCESSES"); do $NORAND "$@" | awk '{print $1}'; done | median
}

printf '| document | pages | ours warm ms | ours cold ms | ReportLab warm ms | ReportLab cold ms | ratio warm | ratio cold |\n'
printf '|---|---|---|---|---|---|---|---|\n'
for positions in 10 120; do
  pages=$("$BENCH" cold "$positions" | awk '{print $2}')
  ours_warm=$(run_many "$BENCH" warm "$positions" 200)
  ours_cold=$(run_many "$BENCH" cold "$positions")
  rl_warm=$(run_many /usr/bin/python3 bench/pdf_reportlab.py "$WORK/logo.png" "$positions" warm 50)
  rl_cold=$(run_many /usr/bin/python3 bench/pdf_reportlab.py "$WORK/logo.png" "$positions" cold)
  awk -v p="$positions" -v pg="$pages" -v ow="$ours_warm" -v oc="$ours_cold" -v rw="$rl_warm" -v rc="$rl_cold" \
    'BEGIN {printf "| %d positions | %d | %.2f | %.1f | %.2f | %.1f | %.1f | %.1f |\n", p, pg, ow, oc, rw, rc, rw/ow, rc/oc}'
done

# The invoice of invoice_bench: one body page and the QR bill page (ReportLab's own QR widget).
INVOICE="$BUILD/bench/invoice_bench"
ours_warm=$(run_many "$INVOICE" warm 100)
ours_cold=$(run_many "$INVOICE" cold)
rl_warm=$(run_many /usr/bin/python3 bench/invoice_reportlab.py warm 20)
rl_cold=$(run_many /usr/bin/python3 bench/invoice_reportlab.py cold)
awk -v ow="$ours_warm" -v oc="$ours_cold" -v rw="$rl_warm" -v rc="$rl_cold" \
  'BEGIN {printf "| invoice with QR bill | 2 | %.2f | %.1f | %.2f | %.1f | %.1f | %.1f |\n", ow, oc, rw, rc, rw/ow, rc/oc}'
