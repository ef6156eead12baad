#!/usr/bin/env bash
# The manual pages as man shows them: no control character other than tab and newline in the
# source (a form feed where "\f" was meant renders a font change as a page break and the next
# letter), and groff reads each page without a warning.
# Usage: tests/man-pages-test.sh PAGE... Exit status 0 when all holds, 1 when not.
set -uo pipefail
failed=0
for page in "$@"; do
  lines=$(LC_ALL=C grep -n -P '[\x00-\x08\x0b-\x1f\x7f]' "$page" | cut -d: -f1 | tr '\n' ' ')
  if [ -n "$lines" ]; then
    echo "man-pages-test: $page has control characters on lines $lines"
    failed=1
  fi
  warnings=$(LC_ALL=C.UTF-8 groff -k -man -Tutf8 -ww -z "$page" 2>&1)
  if [ -n "$warnings" ]; then
    echo "man-pages-test: groff warns about $page:"
    echo "$warnings"
    failed=1
  fi
done
[ "$failed" = 0 ] && echo "man-pages-test: $# pages checked"
exit "$failed"
