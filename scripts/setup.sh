#!/usr/bin/env bash
# Installs everything the build and the tests need, idempotently.
#   scripts/setup.sh          build + run dependencies
#   scripts/setup.sh --test   also the test-only tools and the real text detector the manga tests run
#   scripts/setup.sh --bench  also the peers the benchmarks measure beside the program (bench/peers)
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
want_test=0
want_bench=0
for arg in "$@"; do
  case "$arg" in
    --test) want_test=1 ;;
    --bench) want_bench=1 ;;
  esac
done

build_pkgs=(build-essential cmake ninja-build pkg-config libwebkit2gtk-4.1-dev libcurl4-openssl-dev
  nlohmann-json3-dev libfmt-dev libbrotli-dev brotli libgtest-dev libgmock-dev libbenchmark-dev ca-certificates
  nodejs npm xz-utils python3 python3-brotli python3-fonttools fonts-comic-neue)
test_pkgs=(xvfb xauth xdotool imagemagick webkit2gtk-driver x11-utils python3-onnx python3-numpy
  dbus dbus-x11 poppler-utils qpdf curl procps python3-gi gir1.2-gtk-3.0 sentencepiece)

pkgs=("${build_pkgs[@]}")
[ "$want_test" = 1 ] && pkgs+=("${test_pkgs[@]}")

missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
# node/npm may come from elsewhere on PATH; do not force Debian's over them.
if command -v node >/dev/null && command -v npm >/dev/null; then
  tmp=(); for p in "${missing[@]}"; do [[ "$p" = nodejs || "$p" = npm ]] || tmp+=("$p"); done
  missing=("${tmp[@]+"${tmp[@]}"}")
fi
if [ "${#missing[@]}" -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get -o DPkg::Lock::Timeout=300 update -qq
  apt-get -o DPkg::Lock::Timeout=300 install -y -qq --no-install-recommends "${missing[@]}"
fi

node_major=$(node -p 'process.versions.node.split(".")[0]' 2>/dev/null || echo 0)
if [ "$node_major" -lt 20 ]; then
  echo "setup: the front-end build needs Node.js 20 or later (found $(node --version 2>/dev/null || echo none))" >&2
  exit 1
fi

"$here/scripts/fetch-onnxruntime.sh"
if [ "$want_test" = 1 ] || [ "$want_bench" = 1 ]; then "$here/scripts/fetch-ocr-detector.sh"; fi

if [ ! -d "$here/frontend/node_modules" ] || [ "$here/frontend/package-lock.json" -nt "$here/frontend/node_modules/.package-lock.json" ]; then
  (cd "$here/frontend" && npm ci --no-audit --no-fund --loglevel=error)
fi

# The peers install without their install scripts: the inference library's package would fetch
# GPU libraries from elsewhere, and the benchmarks run it on the CPU only.
if [ "$want_bench" = 1 ] && { [ ! -d "$here/bench/peers/node_modules" ] \
    || [ "$here/bench/peers/package-lock.json" -nt "$here/bench/peers/node_modules/.package-lock.json" ]; }; then
  (cd "$here/bench/peers" && npm ci --ignore-scripts --no-audit --no-fund --loglevel=error)
fi
