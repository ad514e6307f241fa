#!/usr/bin/env bash
# Runs a long quiet command (a build) and says every so often how far it got, so that a build
# is never mistaken for a hang. Its output goes to a log file, shown only when it fails.
#
#   bash scripts/with_progress.sh LABEL BUILD_DIR TOTAL LOG -- COMMAND...
#
# Progress is the number of object files under BUILD_DIR written since the command started, out
# of TOTAL (the number of source files a fresh build compiles); a build that finds its objects
# up to date finishes without a line. VRELMOX_PROGRESS_SECONDS sets the interval (default 15).
set -euo pipefail
label="$1" build_dir="$2" total="$3" log="$4"
shift 4
[ "${1:-}" = "--" ] && shift
interval="${VRELMOX_PROGRESS_SECONDS:-15}"

mkdir -p "$build_dir" "$(dirname "$log")"
stamp="$(mktemp)"
trap 'rm -f "$stamp"' EXIT
start=$SECONDS
"$@" >"$log" 2>&1 &
pid=$!
next=$((start + interval))
while kill -0 "$pid" 2>/dev/null; do
  sleep 1
  if [ "$SECONDS" -ge "$next" ] && kill -0 "$pid" 2>/dev/null; then
    done_files="$(find "$build_dir" -name '*.o' -newer "$stamp" 2>/dev/null | wc -l)"
    echo "$label: $done_files of $total files compiled, $((SECONDS - start)) s so far"
    next=$((SECONDS + interval))
  fi
done
status=0
wait "$pid" || status=$?
if [ "$status" -ne 0 ]; then
  echo "$label: failed (exit status $status); its output:" >&2
  cat "$log" >&2
  exit "$status"
fi
echo "$label: done in $((SECONDS - start)) s"
