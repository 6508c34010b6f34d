#!/bin/bash
# A fuzz campaign: builds the fuzz targets of the linux-fuzz preset and runs every one of them
# for the same time, several at once, each from its committed corpus into a grown corpus of
# its own. Crashes, time-outs and out-of-memory inputs, the grown corpora and each target's
# log are kept in one folder, whose path is printed; at the end a table gives per target the
# executions, the corpus size (inputs and bytes: committed, grown) and the findings. The exit
# status is 1 when any target found something (or did not run), 0 otherwise.
#
# usage: scripts/fuzz-campaign.sh [-j JOBS] [-o FOLDER] [-t TARGET]... [SECONDS]
#   SECONDS  time per target (default 600)
#   -j JOBS  targets run at once (default: the number of processors)
#   -o DIR   the campaign folder (default: build/fuzz-campaign/<date-time>)
#   -t NAME  run only this target (fuzz_NAME; may be given more than once)
#
# To keep what a campaign found, merge each grown corpus into the committed one, minimized
# (with -use_counters=0 libFuzzer keeps only the inputs that reach new code, not every one
# that reaches it more often):
#   build/linux-fuzz/fuzz/fuzz_NAME -merge=1 -use_counters=0 tests/fuzz/corpus/NAME FOLDER/NAME/corpus
# and copy each finding (FOLDER/NAME/crash-*, timeout-*, oom-*) into tests/fuzz/corpus/NAME
# once it is fixed, so that every build replays it.
set -eu
cd "$(dirname "$0")/.."

jobs=$(nproc 2>/dev/null || echo 2)
folder=""
only=""
while getopts "j:o:t:h" opt; do
  case "$opt" in
    j) jobs=$OPTARG ;;
    o) folder=$OPTARG ;;
    t) only="$only fuzz_$OPTARG" ;;
    *) sed -n '2,/^set -eu/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 2 ;;
  esac
done
shift $((OPTIND - 1))
seconds=${1:-600}
case "$seconds" in ''|*[!0-9]*) echo "fuzz-campaign: seconds must be a number: $seconds" >&2; exit 2 ;; esac
case "$jobs" in ''|*[!0-9]*|0) echo "fuzz-campaign: -j needs a positive number: $jobs" >&2; exit 2 ;; esac
[ -n "$folder" ] || folder=build/fuzz-campaign/$(date +%Y%m%d-%H%M%S)
mkdir -p "$folder"
folder=$(cd "$folder" && pwd)

echo "=== building the fuzz targets (linux-fuzz)"
cmake --preset linux-fuzz >/dev/null
cmake --build --preset linux-fuzz -j "$jobs" --target fuzz_targets >/dev/null

targets=""
for f in build/linux-fuzz/fuzz/fuzz_*; do
  [ -x "$f" ] || continue
  name=$(basename "$f")
  if [ -n "$only" ]; then
    case " $only " in *" $name "*) ;; *) continue ;; esac
  fi
  targets="$targets $name"
done
[ -n "$targets" ] || { echo "fuzz-campaign: no fuzz target to run" >&2; exit 2; }
echo "=== campaign folder: $folder"
echo "=== $seconds s per target, $jobs at once:$targets"

count_files() { find "$1" -maxdepth 1 -type f 2>/dev/null | wc -l; }
count_bytes() { find "$1" -maxdepth 1 -type f -printf '%s\n' 2>/dev/null | awk '{s += $1} END {print s + 0}'; }

# One target: its grown corpus starts as a copy of the committed one (libFuzzer adds to the
# first folder it is given), findings go to the target's folder. The outer time-out ends a
# run that hangs outside libFuzzer's own control.
run_target() {
  name=$1
  short=${name#fuzz_}
  out=$folder/$short
  mkdir -p "$out/corpus"
  committed=tests/fuzz/corpus/$short
  [ -d "$committed" ] && cp -p "$committed"/* "$out/corpus"/ 2>/dev/null || true
  # The committed corpus as the run began (it may be merged into while others still run).
  echo "$(count_files "$out/corpus")/$(count_bytes "$out/corpus")" >"$out/committed"
  # libFuzzer's per-input alarm interrupts the receive target's loopback connect (EINTR), so
  # that target runs without it; the outer time limit still bounds every run.
  case "$name" in fuzz_recv) per_input=0 ;; *) per_input=10 ;; esac
  rc=0
  (cd "$out" && timeout -k 30 $((seconds + 120)) "$OLDPWD/build/linux-fuzz/fuzz/$name" \
     -max_total_time="$seconds" -timeout="$per_input" -rss_limit_mb=2048 -print_final_stats=1 \
     -artifact_prefix="$out/" corpus >"$out/fuzz.log" 2>&1) || rc=$?
  echo "$rc" >"$out/exit"
  echo "--- $name done (exit $rc)"
}

running=0
for name in $targets; do
  if [ "$running" -ge "$jobs" ]; then
    wait -n
    running=$((running - 1))
  fi
  run_target "$name" &
  running=$((running + 1))
done
wait

status=0
echo
printf '%-24s %14s %20s %20s %9s  %s\n' target executions "committed (n/bytes)" "grown (n/bytes)" findings "first finding"
for name in $targets; do
  short=${name#fuzz_}
  out=$folder/$short
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$out/fuzz.log" | tail -n 1)
  [ -n "$execs" ] || execs=$(grep -oE '^#[0-9]+' "$out/fuzz.log" | tail -n 1 | tr -d '#')
  findings=$(find "$out" -maxdepth 1 -type f \( -name 'crash-*' -o -name 'timeout-*' -o -name 'oom-*' -o -name 'leak-*' \) | wc -l)
  first=$(find "$out" -maxdepth 1 -type f \( -name 'crash-*' -o -name 'timeout-*' -o -name 'oom-*' -o -name 'leak-*' \) | head -n 1)
  rc=$(cat "$out/exit" 2>/dev/null || echo '?')
  # A run that ended otherwise than by its time limit found something, even without an input.
  if [ "$rc" != 0 ] && [ "$findings" -eq 0 ]; then findings="exit $rc"; first="$out/fuzz.log"; fi
  [ "$findings" = 0 ] || status=1
  printf '%-24s %14s %20s %20s %9s  %s\n' "$name" "${execs:-?}" \
    "$(cat "$out/committed" 2>/dev/null || echo '?')" \
    "$(count_files "$out/corpus")/$(count_bytes "$out/corpus")" "$findings" "${first#"$folder"/}"
done
echo
echo "campaign folder: $folder"
exit "$status"
