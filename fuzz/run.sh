#!/usr/bin/env bash
# Runs every fuzz target of a fuzz build for a set time, a few at a time and
# at the lowest priority, each from its seed corpus, and prints per target
# the executions, the coverage, the slowest corpus input and the slow inputs
# met, then every slow input with the time it takes on its own.
#   fuzz/run.sh <build folder> [seconds per target] [targets at once] [target ...]
#
# A slow input (one over the target's time-out) does not end the target's
# run: it is set aside and reported, and the fuzzing goes on from the corpus
# for the rest of the target's time. Only a crash, a memory limit or a
# failed check ends a run early; those are findings and make the exit code 1.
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

# Each target's own options. The time-outs are wall-clock: on a machine
# loaded far beyond its cores a run at the lowest priority may wait seconds
# for a turn, so they can be raised (FUZZ_PAGE_TIMEOUT, FUZZ_TIMEOUT).
options_for() {
  case "$1" in
    # Pages: long inputs and a short time-out, so a quadratic shape is a
    # slow input.
    fuzz_catalogue_listing|fuzz_catalogue_release) echo "-max_len=262144 -timeout=${FUZZ_PAGE_TIMEOUT:-2}" ;;
    # Two addresses: long enough to cross the 64 KiB pieces an address is
    # hashed in.
    fuzz_catalogue_download_name) echo "-max_len=140000 -timeout=${FUZZ_TIMEOUT:-10}" ;;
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
    # Tag edits copy, save, digest and read back a file several times over,
    # some under a file-size limit: tens of milliseconds an input.
    fuzz_tag_edit) echo "-max_len=65536 -timeout=${FUZZ_TIMEOUT:-30}" ;;
    *) echo "-timeout=${FUZZ_TIMEOUT:-10}" ;;
  esac
}

# Moves out of the corpus every input with the same bytes as `input`, so a
# slow seed is not run again at the start of the next round.
set_aside() {
  local corpus=$1 input=$2 aside=$3
  local sum
  sum=$(sha1sum <"$input" | cut -d' ' -f1)
  find "$corpus" -type f -print0 | while IFS= read -r -d '' f; do
    if [ "$(sha1sum <"$f" | cut -d' ' -f1)" = "$sum" ]; then mv -f "$f" "$aside/"; fi
  done
}

run_one() {
  local name=$1
  local corpus="$out/$name.corpus"
  local aside="$out/$name.set-aside"
  mkdir -p "$corpus" "$aside"
  # A run that stops on a finding must not leave an earlier run's verdict.
  rm -f "$out/$name.status" "$out/$name.slowest" "$out/$name.slow" "$out/$name".round-*.log "$out/$name-timeout-"*
  : >"$out/$name.log"
  : >"$out/$name.slow"
  bash "$here/seeds.sh" "$name" "$corpus"
  local end=$((SECONDS + seconds)) round=0 rc=0
  while [ $((end - SECONDS)) -gt 0 ] && [ "$round" -lt 1000 ]; do
    round=$((round + 1))
    local log="$out/$name.round-$round.log"
    rc=0
    # shellcheck disable=SC2046
    nice -n 19 "$build/bin/$name" "$corpus" $(options_for "$name") -max_total_time=$((end - SECONDS)) \
      -print_final_stats=1 -artifact_prefix="$out/$name-" >"$log" 2>&1 || rc=$?
    cat "$log" >>"$out/$name.log"
    if grep -q 'ERROR: libFuzzer: timeout' "$log"; then
      local input
      input=$(sed -n 's/.*Test unit written to \(.*\)$/\1/p' "$log" | tail -1)
      if [ -n "$input" ] && [ -f "$input" ]; then
        echo "$input" >>"$out/$name.slow"
        set_aside "$corpus" "$input" "$aside"
      fi
      rc=0
      continue
    fi
    break
  done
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

# The executions of a run are those of its rounds together.
executions() {
  grep -o 'stat::number_of_executed_units: *[0-9]*' "$1" | awk '{s += $2} END {if (NR) print s}'
}

status=0
printf '%-30s %14s %8s %8s %12s %5s %s\n' target executions cov ft "slowest (ms)" slow result
for name in "${targets[@]}"; do
  log="$out/$name.log"
  execs=$(executions "$log" || true)
  slowest=$(cat "$out/$name.slowest" 2>/dev/null || true)
  cov=$(grep -o 'cov: [0-9]*' "$log" | tail -1 | awk '{print $2}' || true)
  ft=$(grep -o 'ft: [0-9]*' "$log" | tail -1 | awk '{print $2}' || true)
  slow=$(grep -c . "$out/$name.slow" 2>/dev/null || true)
  result=$(cat "$out/$name.status" 2>/dev/null || echo "$name: ?")
  result=${result#*: }
  if [ "$result" = 0 ]; then result="no finding"; else result="FINDING (see $log)"; status=1; fi
  printf '%-30s %14s %8s %8s %12s %5s %s\n' "$name" "${execs:-?}" "${cov:-?}" "${ft:-?}" "${slowest:-?}" \
    "${slow:-0}" "$result"
done

# Each slow input once more on its own, without a time-out of the fuzzer's
# (two minutes at most), so its time can be read beside the target's limit.
listed=0
for name in "${targets[@]}"; do
  [ -s "$out/$name.slow" ] || continue
  if [ "$listed" = 0 ]; then echo; echo "slow inputs (over the target's time-out; not findings):"; listed=1; fi
  while IFS= read -r input; do
    ms=$(timeout 120 "$build/bin/$name" "$input" 2>&1 | sed -n 's/^Executed .* in \([0-9]*\) ms$/\1/p' | tail -1 \
      || true)
    printf '  %-30s %10s ms  %s (%s bytes)\n' "$name" "${ms:-over 120000}" "$input" "$(wc -c <"$input")"
  done <"$out/$name.slow"
done
exit $status
