#!/bin/sh
# Runs one fuzz target over its seed corpus, then fuzzes for as long as the flags say.
#   run_target.sh BINARY NAME WORK [libFuzzer flags...]
# New inputs go to WORK/corpus (kept from run to run unless FUZZ_FRESH=1), findings (the input
# that failed, with the report on standard error) to WORK/findings/.
set -eu
binary=$1 name=$2 work=$3
shift 3
here=$(cd "$(dirname "$0")" && pwd)
if [ "${FUZZ_FRESH:-0}" = 1 ]; then rm -rf "$work"; fi
mkdir -p "$work/corpus" "$work/findings"
# Absolute: a target may change its working folder (file_commands works in its sandbox).
work=$(cd "$work" && pwd)
set -- -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$work/findings/" "$@"
if [ -f "$here/$name.dict" ]; then set -- "$@" -dict="$here/$name.dict"; fi
set -- "$@" "$work/corpus"
if [ -d "$here/corpus/$name" ]; then set -- "$@" "$here/corpus/$name"; fi
symbolizer=$(command -v llvm-symbolizer-16 || true)
ASAN_OPTIONS="detect_leaks=1${symbolizer:+:external_symbolizer_path=$symbolizer}" \
UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1${symbolizer:+:external_symbolizer_path=$symbolizer}" \
  exec "$binary" "$@"
