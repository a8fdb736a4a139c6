#!/bin/bash
# Folder scan speed against the plain tools, on 1 GiB in 16,384 PDFs across
# 128 folders (random bytes, built once and kept between runs):
#   first scan            mo-sync-tool scan DIR            vs  sha256sum of every file
#   rescan, nothing new   mo-sync-tool scan DIR --known F  vs  find DIR -type f -printf '%s %T@\n'
# Each command runs once to warm the cache, then three times (RUNS=n for more);
# the best time counts. Times are taken with bash's clock, so no helper
# process is started inside a measurement.
# Usage: bench/scan_bench.sh [path/to/mo-sync-tool] [DIR]
set -eu
export LC_ALL=C  # a dot in the clock's fractions
tool=${1:-build/bench/mo-sync-tool}
dir=${2:-${TMPDIR:-/tmp}/mo-scan-bench}

if [ ! -f "$dir/.complete" ]; then
  echo "building 1 GiB in $dir ..."
  rm -rf "$dir"
  i=0
  while [ $i -lt 128 ]; do
    mkdir -p "$dir/folder-$i"
    head -c 8388608 /dev/urandom | split -b 65536 -a 3 --additional-suffix=.pdf - "$dir/folder-$i/paper-"
    i=$((i + 1))
  done
  touch "$dir/.complete"
fi
echo "$(find "$dir" -name '*.pdf' | wc -l) files, $(du -sh "$dir" | cut -f1)"

known=$(mktemp)
trap 'rm -f "$known"' EXIT
"$tool" scan "$dir" > "$known"

runs=${RUNS:-3}
# best CMD...: the shortest of the runs after one warm-up, in milliseconds.
best() {
  "$@" > /dev/null
  local b= t0 t1 t
  for ((i = 0; i < runs; i++)); do
    t0=$EPOCHREALTIME
    "$@" > /dev/null
    t1=$EPOCHREALTIME
    t=$(( (${t1/./} - ${t0/./}) / 1000 ))
    if [ -z "$b" ] || [ "$t" -lt "$b" ]; then b=$t; fi
  done
  echo "$b"
}
hash_all() { find "$dir" -type f -name '*.pdf' -print0 | xargs -0 sha256sum; }
list_all() { find "$dir" -type f -printf '%s %T@\n'; }

scan_ms=$(best "$tool" scan "$dir")
sum_ms=$(best hash_all)
rescan_ms=$(best "$tool" scan "$dir" --known "$known")
find_ms=$(best list_all)
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b == 0) b = 1; printf "%.2f", a / b }'; }
echo "first scan: ${scan_ms} ms; sha256sum: ${sum_ms} ms; ratio $(ratio "$scan_ms" "$sum_ms") (target <= 1.10)"
echo "rescan:     ${rescan_ms} ms; find -printf: ${find_ms} ms; ratio $(ratio "$rescan_ms" "$find_ms") (target <= 2.00)"
