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
expect 0 '{"path":"a/b.pdf","state":"needs_help","word":"needs help","identifier":null,"source":null,"candidates":[],"detail":"could not be read (TimedOut); type an id","manual":false}' \
  row a/b.pdf '{"state":"needs_help","ident":null,"source":null,"candidates":[],"why":{"could_not_read":"timed_out"},"detail":null,"paper_id":null,"manual":false,"sent":false,"waiting":false}'
expect 1 'error: missing field `state` at line 1 column 2' row a.pdf '{}'
mkdir -p "$d/ids/folder.pdf"
: > "$d/ids/2301.00001v2.pdf"
touch -d @1700000000 "$d/ids/2301.00001v2.pdf"
expect 1 '{"path":"'"$d"'/ids/2301.00001v2.pdf","sha256":"e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855","size":0,"mtime":1700000000000000000,"outcome":{"matched":{"kind":"arxiv","value":"2301.00001","source":"file_name"}}}
{"path":"'"$d"'/ids/folder.pdf","error":"not a regular file"}' identify "$d/ids/2301.00001v2.pdf" "$d/ids/folder.pdf"

# contains NAME TEXT NEEDLE...: each needle must stand in TEXT.
contains() {
  name=$1 text=$2
  shift 2
  for needle in "$@"; do
    case "$text" in
      *"$needle"*) ;;
      *) echo "FAIL: $name: '$needle' not in: $text"; failures=$((failures + 1)) ;;
    esac
  done
}

# scan: a first scan, a rescan with what it found, the summary form, a bad root.
mkdir -p "$d/lib/sub"
printf 'one' > "$d/lib/a.pdf"
printf 'two' > "$d/lib/sub/b.PDF"
first=$("$tool" scan "$d/lib")
contains "scan" "$first" \
  '{"files":[{"path":"a.pdf","sha256":"7692c3ad3540bb803c020b3aee66cd8887123234ea0c6e7143c0add73ff431ed","size":3,' \
  '"skipped":[],"new_files":["a.pdf","sub/b.PDF"],"changed_files":[],"unchanged_files":[],"removed_files":[],"unread_files":[],"hashed_count":2}'
printf '%s' "$first" > "$d/known.json"
expect 0 '{"files":2,"skipped":0,"new_files":0,"changed_files":0,"unchanged_files":2,"removed_files":0,"unread_files":0,"hashed_count":0}' \
  scan "$d/lib" --known "$d/known.json" --summary
expect 2 "" scan "$d/missing"
printf 'not json' > "$d/bad.json"
expect 2 "" scan "$d/lib" --known "$d/bad.json"

# watch: one line per signal, flushed as it comes; ends with the folder, or
# cleanly on SIGTERM.
# wait_for FILE TEXT: waits (up to 10 s) until FILE holds the line TEXT.
wait_for() {
  i=0
  while [ "$i" -lt 200 ] && ! grep -qx "$2" "$1" 2>/dev/null; do sleep 0.05; i=$((i + 1)); done
  grep -qx "$2" "$1" || { echo "FAIL: watch printed '$(cat "$1")', no line '$2'"; failures=$((failures + 1)); }
}
# watching PID: waits (up to 10 s) until PID has its inotify descriptor.
watching() {
  i=0
  while [ "$i" -lt 200 ] && ! ls -l "/proc/$1/fd" 2>/dev/null | grep -q inotify; do sleep 0.05; i=$((i + 1)); done
}
mkdir -p "$d/watched"
"$tool" watch "$d/watched" 100 600 50 > "$d/watch.out" &
watch_pid=$!
watching "$watch_pid"
echo x > "$d/watched/a.pdf"
wait_for "$d/watch.out" Changed
rm -r "$d/watched"
wait_for "$d/watch.out" FolderGone
wait "$watch_pid"
code=$?
[ "$code" = 0 ] || { echo "FAIL: watch ended with $code after FolderGone"; failures=$((failures + 1)); }
mkdir -p "$d/watched"
"$tool" watch "$d/watched" > "$d/watch.out" &
watch_pid=$!
watching "$watch_pid"
kill -TERM "$watch_pid"
wait "$watch_pid"
code=$?
[ "$code" = 0 ] || { echo "FAIL: watch ended with $code on SIGTERM"; failures=$((failures + 1)); }
expect 1 "error: not a directory" watch "$d/hello.pdf"
expect 2 "" watch "$d/watched" 100 600

# Permissions, as an unprivileged user (root reads everything).
if setpriv --reuid=65534 --regid=65534 --clear-groups true 2>/dev/null; then
  chmod 755 "$d"
  cp "$tool" "$d/tool" && chmod 755 "$d/tool"
  as_nobody() { setpriv --reuid=65534 --regid=65534 --clear-groups "$d/tool" "$@"; }
  mkdir -p "$d/perm/closed"
  printf 'x' > "$d/perm/closed/c.pdf"
  printf 'known' > "$d/perm/k.pdf"
  chmod -R a+rX "$d/perm"
  chmod 000 "$d/perm/closed" "$d/perm/k.pdf"
  # k.pdf was known with another time, so it must be read again, and cannot be.
  printf '{"files":[{"path":"k.pdf","sha256":"%s","size":5,"mtime":1}]}' \
    "$(printf '0%.0s' $(seq 64))" > "$d/perm-known.json"
  chmod 644 "$d/perm-known.json"
  out=$(as_nobody scan "$d/perm" --known "$d/perm-known.json")
  contains "scan as nobody" "$out" \
    '"skipped":[{"path":"closed/","reason":"unreadable","size":null},{"path":"k.pdf","reason":"unreadable","size":5}]' \
    '"removed_files":[],"unread_files":["k.pdf"]' '"hashed_count":0'
  chmod 000 "$d/perm"
  out=$(as_nobody scan "$d/perm" 2>&1)
  code=$?
  [ "$code" = 2 ] || { echo "FAIL: an unreadable root gave exit $code: $out"; failures=$((failures + 1)); }
  contains "unreadable root" "$out" "Permission denied"
  chmod -R u+rwX "$d/perm"
else
  echo "skipped: the permission checks need setpriv to run as uid 65534"
fi

[ "$failures" = 0 ] && echo "mo-sync-tool: all checks passed"
exit "$failures"
