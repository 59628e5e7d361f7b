#!/usr/bin/env bash
# Runs one of the benchmarks of bench/ on the last build, on the pinned Node.js, under an X server
# and a session bus of its own:  scripts/bench.sh NAME [ARGS...]   (NAME as in bench/NAME.bench.mjs)
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"
name=${1:?usage: scripts/bench.sh NAME [ARGS...]}
shift
script="bench/$name.bench.mjs"
[ -f "$script" ] || { echo "bench: no $script" >&2; exit 2; }
. scripts/node-env.sh
exec dbus-run-session -- xvfb-run -a -s "-screen 0 1600x1000x24" node "$script" "$@"
