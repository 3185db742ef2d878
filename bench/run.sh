#!/usr/bin/env bash
# Runs every benchmark program built into the given folder, one after another.
# Each gets a time-out (BENCH_TIMEOUT seconds; unless set, 900, and 5400 for
# the 100,000-track run, whose cold scan, rescans and restarts take most of an
# hour on a busy machine); a
# program that runs out of time or fails is reported as such and the rest
# still run.
set -uo pipefail
bin=${1:-build/bench/bin}
found=0
failed=()
for b in "$bin"/bench_*; do
  [ -x "$b" ] || continue
  found=1
  name=$(basename "$b")
  case "$name" in
    bench_large_library) limit=${BENCH_TIMEOUT:-5400} ;;
    *) limit=${BENCH_TIMEOUT:-900} ;;
  esac
  echo "== $name"
  started=$SECONDS
  # The whole process group goes on time-out, so children it started go too.
  timeout --kill-after=10 "$limit" "$b"
  rc=$?
  echo "== $name: $((SECONDS - started)) s, load $(cut -d' ' -f1-3 /proc/loadavg)"
  if [ "$rc" -eq 124 ] || [ "$rc" -eq 137 ]; then
    echo "== $name: timed out after $limit s"
    failed+=("$name (timed out)")
  elif [ "$rc" -ne 0 ]; then
    echo "== $name: failed with exit code $rc"
    failed+=("$name (exit code $rc)")
  fi
done
echo "== all benchmarks: $SECONDS s"
if [ "$found" = 0 ]; then
  echo "no benchmarks built"
elif [ ${#failed[@]} -gt 0 ]; then
  echo "== did not finish: ${failed[*]}"
  exit 1
fi
