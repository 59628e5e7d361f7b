#!/usr/bin/env bash
# A fuzzing campaign of one target:  scripts/fuzz.sh TARGET SECONDS
# Targets are the velumora_fuzz_target lines of tests/fuzz/CMakeLists.txt (args, file_commands, ...).
# The inputs a campaign finds are kept in build-fuzz/campaigns/TARGET/corpus and carried into the
# next one; a finding (the input, the report in log.txt) goes to build-fuzz/campaigns/TARGET/findings/:
# once mended, move the input into tests/fuzz/corpus/TARGET/ as a regression input. The campaign
# ends with its executions, its coverage and the findings it made; it fails when it made one.
set -euo pipefail
if [ $# -ne 2 ]; then
  echo "usage: scripts/fuzz.sh TARGET SECONDS" >&2
  exit 2
fi
target=$1 seconds=$2
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"
# Campaigns may run side by side: one installs and builds at a time.
mkdir -p build-fuzz
(
  flock 9
  scripts/setup.sh --test
  scripts/build-fuzz.sh
) 9>build-fuzz/.setup-lock
binary=build-fuzz/tests/fuzz/fuzz_$target
if [ ! -x "$binary" ]; then
  echo "fuzz: no target $target" >&2
  exit 2
fi
work=build-fuzz/campaigns/$target
mkdir -p "$work"
# Findings of earlier campaigns stay where they are until someone deals with them; this campaign
# answers for its own.
started=$(mktemp)
trap 'rm -f "$started"' EXIT
export ORT_DISABLE_TELEMETRY=1 HOME="$here/build-fuzz/test-home" XDG_CACHE_HOME="$here/build-fuzz/test-home/.cache" \
  XDG_CONFIG_HOME="$here/build-fuzz/test-home/.config" XDG_DATA_HOME="$here/build-fuzz/test-home/.local/share"
status=0
tests/fuzz/run_target.sh "$binary" "$target" "$work" -max_total_time="$seconds" -print_coverage=1 \
  >"$work/log.txt" 2>&1 || status=$?

# Coverage of the program's own sources (the target's file and the libraries' headers left out),
# per file the target reaches: functions entered, and edges taken of those the compiler counted.
grep -E '^(UN)?COVERED_FUNC:' "$work/log.txt" | grep " $here/src/" >"$work/coverage.txt" || true
findings=$(find "$work/findings" -type f -newer "$started" | wc -l)
earlier=$(find "$work/findings" -type f ! -newer "$started" | wc -l)
echo "fuzz $target: $seconds s"
grep -E '^stat::number_of_executed_units|^stat::average_exec_per_sec|^stat::new_units_added|^stat::peak_rss_mb' "$work/log.txt" || true
grep -E '^#[0-9]+.*(DONE|pulse|NEW|REDUCE)' "$work/log.txt" | tail -1 | sed -E 's/^.*(cov: [0-9]+ ft: [0-9]+ corp: [^ ]+).*/libFuzzer \1/' || true
awk -v root="$here/" '
  { covered = ($1 == "COVERED_FUNC:"); split($5, e, "/"); file = $NF; sub(/:[0-9]+$/, "", file); sub(root, "", file)
    funcs[file]++; if (covered) { hit[file]++; edges[file] += e[1] } total[file] += e[2] }
  END { for (f in funcs) if (hit[f] > 0) printf "  %-40s functions %3d/%-3d edges %5d/%-5d\n", f, hit[f], funcs[f], edges[f], total[f] }
' "$work/coverage.txt" | sort
echo "findings: $findings (in $work/findings)"
if [ "$earlier" -ne 0 ]; then echo "earlier findings still there: $earlier"; fi
if [ "$status" -ne 0 ] || [ "$findings" -ne 0 ]; then
  grep -E 'fuzz finding|ERROR: |SUMMARY: ' "$work/log.txt" | head -5 >&2 || true
  exit 1
fi
