#!/bin/sh
# Runs a Windows program under Wine: wine_run.sh WINE PROGRAM [ARGUMENT...]
# Now and then, on a loaded machine, Wine fails to start a program: it ends at once with a
# failure, having run none of it and written nothing. Such a start is made once more. A program
# that ran writes something (a test program always does), and its failure stands.
wine=$1
shift
out=$(mktemp) && err=$(mktemp) || exit 125
trap 'rm -f "$out" "$err"' EXIT
for attempt in 1 2; do
    "$wine" "$@" >"$out" 2>"$err"
    status=$?
    if [ "$status" -eq 0 ] || [ -s "$out" ] || [ -s "$err" ]; then
        break
    fi
    echo "wine_run.sh: Wine started nothing (status $status), attempt $attempt" >&2
done
cat "$out"
cat "$err" >&2
exit "$status"
