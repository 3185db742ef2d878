#!/usr/bin/env bash
# Runs every benchmark program built into the given folder, one after another.
set -euo pipefail
bin=${1:-build/bench/bin}
found=0
for b in "$bin"/bench_*; do
  [ -x "$b" ] || continue
  found=1
  echo "== $(basename "$b")"
  "$b"
done
[ "$found" = 1 ] || echo "no benchmarks built"
