#!/usr/bin/env bash
# The clock check names every forbidden form of the bad sample, line by line,
# and passes the good one.
set -u
top=$(cd "$(dirname "$0")/../.." && pwd)
bad=tests/fixtures/clock-check/bad
good=tests/fixtures/clock-check/good
status=0
out=$(bash "$top/.ci/check-clock" "$bad")
if [ $? -eq 0 ]; then
  echo "FAIL: the bad sample passed"
  status=1
fi
# Every statement line of the sample (indented, ending in ";") must be named.
while IFS=: read -r line text; do
  if ! grep -q "^$bad/Forms.cpp:$line:" <<<"$out"; then
    echo "FAIL: not caught, line $line:$text"
    status=1
  fi
done < <(grep -n '^  .*;$' "$top/$bad/Forms.cpp")
if ! bash "$top/.ci/check-clock" "$good" >/dev/null; then
  echo "FAIL: the good sample was refused:"
  bash "$top/.ci/check-clock" "$good"
  status=1
fi
[ $status -eq 0 ] && echo "check-clock test: ok"
exit $status
