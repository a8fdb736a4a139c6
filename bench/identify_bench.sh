#!/bin/sh
# Identifying PDFs against `pdftotext -l 2`: a generated corpus of ten-page
# papers whose names carry no id, so every file is hashed and parsed, each
# file in turn; best of RUNS (default 5) for both. Run by hand:
#   bench/identify_bench.sh build/bench/mo-sync-tool [COUNT]
set -eu
tool=$1
count=${2:-100}
runs=${RUNS:-5}
here=$(dirname "$0")
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
/usr/bin/python3 "$here/make-pdf-corpus.py" "$dir" --count "$count"

now_ms() { date +%s%3N; }
best() {  # best wall time in ms of "$@" over $runs runs
  b=
  i=0
  while [ "$i" -lt "$runs" ]; do
    t0=$(now_ms)
    "$@" > /dev/null
    t=$(( $(now_ms) - t0 ))
    if [ -z "$b" ] || [ "$t" -lt "$b" ]; then b=$t; fi
    i=$((i + 1))
  done
  echo "$b"
}
pdftotext_each() { for f in "$dir"/paper-*.pdf; do pdftotext -l 2 "$f" - ; done; }

ours=$(best "$tool" identify "$dir"/paper-*.pdf)
theirs=$(best pdftotext_each)
echo "files: $count ten-page PDFs, $(du -sk "$dir" | cut -f1) KiB"
echo "mo-sync-tool identify: $ours ms ($(( ours * 1000 / count )) us per file)"
echo "pdftotext -l 2:        $theirs ms ($(( theirs * 1000 / count )) us per file)"
awk -v a="$ours" -v b="$theirs" 'BEGIN { printf "ratio: %.2fx (goal <= 0.5x)\n", a / b }'
