#!/bin/sh
# Runs mo-sync-tool's subcommands the way a developer would and checks what
# each prints and how it exits. Usage: tool_test.sh PATH/TO/mo-sync-tool
set -u
tool=$1
d=$(mktemp -d)
trap 'rm -rf "$d"' EXIT
failures=0

# expect CODE OUTPUT ARGS...: runs the tool with ARGS, compares exit code and stdout.
expect() {
  want_code=$1 want_out=$2
  shift 2
  out=$("$tool" "$@" 2>/dev/null)
  code=$?
  if [ "$code" != "$want_code" ] || [ "$out" != "$want_out" ]; then
    echo "FAIL: mo-sync-tool $*: exit $code, printed '$out'; wanted exit $want_code, '$want_out'"
    failures=$((failures + 1))
  fi
}

mkdir -p "$d/root/a" "$d/root-x"
ln -s "$d/root-x" "$d/root/out"
root=$(cd "$d/root" && pwd -P)

expect 0 "$root/a/b.pdf" join "$d/root" 'a\b.pdf'
expect 1 "path climbs out of the root" join "$d/root" ../a
expect 1 "a symlink on the path leads outside the root" join "$d/root" out/x
expect 1 "the root cannot be read: No such file or directory" join "$d/missing" a
expect 0 "_con .txt" sanitize "con .txt"
expect 0 "report (3).pdf" unique report.pdf report.pdf "report (2).pdf"
expect 0 '{"add_pdfs":false,"mirror":true,"files":false}' options '{"mirror":true,"colour":1}'
expect 0 '{"add_pdfs":false,"mirror":false,"files":false}' options '[true]'
expect 2 "" join only-one-argument
expect 0 '{"state":"added","ident":null,"source":null,"candidates":[],"why":null,"detail":null,"paper_id":null,"manual":false,"sent":false,"waiting":true}' \
  record ' {"waiting":true,"sent":false,"manual":false,"candidates":[],"state":"added","x":[1]} '
expect 1 'error: missing field `state` at line 1 column 2' record '{}'
expect 0 "10.1234/abc doi 0
10.1234/abc doi 1" ids 'doi:10.1234/abc'
expect 0 "2301.01234 arxiv 1" ids 2301.01234 --whole
out=$(printf ' 2301.01234\n' | "$tool" ids --whole)
if [ "$out" != "2301.01234 arxiv 1" ]; then
  echo "FAIL: mo-sync-tool ids --whole from standard input printed '$out'"
  failures=$((failures + 1))
fi

# A hand-written PDF without a cross-reference table: the reader rebuilds it.
printf '%%PDF-1.4\n1 0 obj << /Type /Catalog /Pages 2 0 R >> endobj\n2 0 obj << /Type /Pages /Kids [3 0 R] /Count 1 >> endobj\n3 0 obj << /Type /Page /Parent 2 0 R /Contents 4 0 R >> endobj\n4 0 obj << /Length 33 >> stream\nBT (Hello) Tj ET BT (World) Tj ET\nendstream endobj\ntrailer << /Root 1 0 R >>\n%%%%EOF\n' > "$d/hello.pdf"
out=$("$tool" page-text "$d/hello.pdf" 1 | od -An -c | tr -s ' \n' ' ')
if [ "$out" != ' H e l l o \n W o r l d \n ' ]; then
  echo "FAIL: mo-sync-tool page-text printed '$out'"
  failures=$((failures + 1))
fi
expect 1 "" page-text "$d/hello.pdf" 2
expect 0 '{"info":[],"pages":[{"page":1,"text":"Hello\nWorld\n"}],"xmp":null}' read "$d/hello.pdf"
expect 0 '{"failure":"not_pdf"}' read "$0"
expect 2 "" page-text "$d/hello.pdf" 0

[ "$failures" = 0 ] && echo "mo-sync-tool: all checks passed"
exit "$failures"
