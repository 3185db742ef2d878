#!/usr/bin/env bash
# Runs every fuzz target of a fuzz build for a set time, a few at a time and
# at the lowest priority, each from its seed corpus, and prints per target
# the executions, the coverage and the slowest input.
#   fuzz/run.sh <build folder> [seconds per target] [targets at once] [target ...]
set -euo pipefail
build=${1:-build/fuzz}
seconds=${2:-60}
parallel=${3:-4}
shift $(( $# < 3 ? $# : 3 ))
here=$(cd "$(dirname "$0")" && pwd)
out="$build/fuzz-runs"
mkdir -p "$out"

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for t in "$build"/bin/fuzz_*; do [ -x "$t" ] && targets+=("$(basename "$t")"); done
fi

# Pages: long inputs and a short time-out, so a quadratic shape is a finding.
# The time-outs are wall-clock: on a machine loaded far beyond its cores a
# run at the lowest priority may wait seconds for a turn, so they can be
# raised (FUZZ_PAGE_TIMEOUT, FUZZ_TIMEOUT). The slowest input reported is
# measured afterwards, each corpus input run once on its own.
options_for() {
  case "$1" in
    fuzz_catalogue_*) echo "-max_len=262144 -timeout=${FUZZ_PAGE_TIMEOUT:-2}" ;;
    # Audio files: a second of compressed audio is several kilobytes. A
    # damaged header may claim a long track, read three times over and
    # searched for where it can be read again: seconds at the lowest
    # priority on a loaded machine.
    fuzz_engine_decoders) echo "-max_len=65536 -timeout=${FUZZ_TIMEOUT:-30}" ;;
    # The FFmpeg road decodes three times over, each up to the 32 MiB limit
    # the target sets; no single allocation may pass twice that.
    fuzz_engine_ffmpeg) echo "-max_len=65536 -malloc_limit_mb=64 -timeout=${FUZZ_TIMEOUT:-30}" ;;
    # Each input writes, syncs and renames settings files (through the store
    # and through QSettings): tens of milliseconds, seconds at the lowest
    # priority on a loaded machine.
    fuzz_settings_ini) echo "-timeout=${FUZZ_TIMEOUT:-30}" ;;
    *) echo "-timeout=${FUZZ_TIMEOUT:-10}" ;;
  esac
}

run_one() {
  local name=$1
  local corpus="$out/$name.corpus"
  mkdir -p "$corpus"
  # A run that stops on a finding must not leave an earlier run's verdict.
  rm -f "$out/$name.status" "$out/$name.slowest"
  bash "$here/seeds.sh" "$name" "$corpus"
  local rc=0
  # shellcheck disable=SC2046
  nice -n 19 "$build/bin/$name" "$corpus" $(options_for "$name") -max_total_time="$seconds" \
    -print_final_stats=1 -artifact_prefix="$out/$name-" >"$out/$name.log" 2>&1 || rc=$?
  echo "$name: $rc" >"$out/$name.status"
  # Every input of the corpus once more, timed on its own: the slowest one.
  find "$corpus" -type f -print0 | xargs -0 -r "$build/bin/$name" 2>&1 \
    | sed -n 's/^Executed .* in \([0-9]*\) ms$/\1/p' | sort -n | tail -1 >"$out/$name.slowest"
}

pids=()
for name in "${targets[@]}"; do
  while [ "$(jobs -rp | wc -l)" -ge "$parallel" ]; do wait -n || true; done
  run_one "$name" &
  pids+=($!)
done
wait || true

status=0
printf '%-28s %14s %8s %8s %12s %s\n' target executions cov ft "slowest (ms)" result
for name in "${targets[@]}"; do
  log="$out/$name.log"
  execs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | awk '{print $2}' | tail -1 || true)
  slowest=$(cat "$out/$name.slowest" 2>/dev/null || true)
  cov=$(grep -o 'cov: [0-9]*' "$log" | tail -1 | awk '{print $2}' || true)
  ft=$(grep -o 'ft: [0-9]*' "$log" | tail -1 | awk '{print $2}' || true)
  result=$(cat "$out/$name.status" 2>/dev/null || echo "$name: ?")
  result=${result#*: }
  if [ "$result" = 0 ]; then result="no finding"; else result="FINDING (see $log)"; status=1; fi
  printf '%-28s %14s %8s %8s %12s %s\n' "$name" "${execs:-?}" "${cov:-?}" "${ft:-?}" "${slowest:-?}" "$result"
done
exit $status
