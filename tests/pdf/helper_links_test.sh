#!/bin/sh
# The PDF helper carries the PDF reading code alone: no library and no
# symbol of the store (SQLite), the service client (libcurl), the sign-in,
# the offline library, the sync engine or the rest of the core, however the
# build batches its sources. Usage: helper_links_test.sh PATH/TO/mo-pdf-reader
set -u
helper=$1
failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

needed=$(readelf -d "$helper" | sed -n 's/.*(NEEDED).*\[\(.*\)\]$/\1/p')
[ -n "$needed" ] || fail "readelf lists no libraries for $helper"
for lib in $needed; do
  case $lib in
    libsqlite3* | libcurl* | libglib* | libgio* | libicu* | libfmt* | libssl* | libcrypto*)
      fail "the helper needs $lib" ;;
  esac
done

symbols=$(nm -C "$helper") || exit 1
[ -n "$symbols" ] || fail "nm lists no symbols for $helper"
for pattern in ' sqlite3_' ' curl_' 'mo::store::' 'mo::api::' 'mo::session::' 'mo::offline::' \
               'mo::sync::' 'mo::engine::' 'mo::app::' 'mo::mock::'; do
  found=$(printf '%s\n' "$symbols" | grep -F -c -- "$pattern")
  [ "$found" -eq 0 ] || fail "the helper holds $found symbols of '$pattern'"
done

echo "$(printf '%s\n' "$needed" | wc -l) libraries needed directly, $(ldd "$helper" | wc -l) lines of ldd"
[ "$failures" -eq 0 ]
