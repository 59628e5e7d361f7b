#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: the set-up's own checks, C++ (ctest), the
# fuzz targets (each over its seed corpus, then a few seconds of fuzzing), front end (Vitest) and end
# to end (the real program under its own Xvfb and session bus, driven by WebKitWebDriver).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"
scripts/setup.sh --test
. scripts/node-env.sh
echo "test: Node.js $(node --version), npm $(npm --version) ($(command -v node))"
scripts/build.sh -DVELUMORA_WERROR=ON -DVELUMORA_TESTS=ON -DVELUMORA_BENCH=ON

export ORT_DISABLE_TELEMETRY=1
status=0
scripts/check-setup.sh || status=1
(cd build && ctest --output-on-failure -j"$(nproc)") || status=1
# clang, libFuzzer and the sanitizers, in build-fuzz/ beside the g++ build.
scripts/build-fuzz.sh
(cd build-fuzz && ctest --output-on-failure -j"$(nproc)") || status=1
(cd frontend && npx vitest run) || status=1

rm -rf test-output && mkdir -p test-output/home
# The X server, the session bus and their helpers keep caches under HOME: keep them in the test
# folder (each app of the suite gets a home folder of its own besides).
export HOME="$here/test-output/home" XDG_CACHE_HOME="$here/test-output/home/.cache" \
  XDG_CONFIG_HOME="$here/test-output/home/.config" XDG_DATA_HOME="$here/test-output/home/.local/share"
dbus-run-session -- xvfb-run -a -s "-screen 0 1600x1000x24" \
  node --test --test-concurrency=1 --test-timeout=180000 tests/e2e/*.test.mjs || status=1
exit $status
