#!/bin/sh
# Identification accuracy: a generated corpus of paper-like PDFs (names
# without ids, so each one is parsed), and the hostile pages whose DOI must
# survive a costly operation, must give every expected outcome.
# Usage: identify_corpus_test.sh MO_SYNC_TOOL [COUNT]
set -eu
tool=$1
count=${2:-40}
here=$(dirname "$0")
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
/usr/bin/python3 "$here/make-pdf-corpus.py" "$dir" --count "$count"
/usr/bin/python3 "$here/make-pdf-corpus.py" hostile "$dir"
"$tool" identify "$dir"/*.pdf > "$dir/identified.jsonl"
/usr/bin/python3 "$here/make-pdf-corpus.py" check "$dir" "$dir/identified.jsonl"
