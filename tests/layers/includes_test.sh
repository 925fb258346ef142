#!/usr/bin/env bash
# The module boundaries hold: each case compiles one #include with exactly the
# include roots a module's own sources get (its root and those of its DEPS)
# and expects it to be found or not. A module reaching a module above it (or
# one it did not declare) must fail with "No such file".
#
# usage: includes_test.sh CXX CASES_FILE
# CASES_FILE: one case per line: "yes|no <header> -I<root> -I<root> ..."
set -uo pipefail
cxx=$1
cases=$2
failed=0 n=0
while read -r want header flags; do
  [ -n "$want" ] || continue
  n=$((n + 1))
  # shellcheck disable=SC2086 # the include flags are one word each
  err=$(printf '#include "%s"\n' "$header" | "$cxx" -std=c++20 -fsyntax-only $flags -x c++ - 2>&1)
  rc=$?
  if [ "$want" = yes ] && [ $rc -ne 0 ]; then
    echo "FAIL: $header should be reachable with: $flags"
    printf '%s\n' "$err" | head -n 5
    failed=$((failed + 1))
  elif [ "$want" = no ] && { [ $rc -eq 0 ] || ! grep -q 'No such file' <<<"$err"; }; then
    echo "FAIL: $header should not be reachable with: $flags"
    printf '%s\n' "$err" | head -n 5
    failed=$((failed + 1))
  fi
done <"$cases"
echo "$((n - failed)) of $n include cases as declared"
[ $failed -eq 0 ]
