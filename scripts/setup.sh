#!/usr/bin/env bash
# Installs everything the build and the tests need, idempotently.
#   scripts/setup.sh          build + run dependencies
#   scripts/setup.sh --test   also the test-only tools, the real text detector the manga tests run,
#                             and the fuzz targets' clang and libFuzzer
#   scripts/setup.sh --bench  also the peers the benchmarks measure beside the program (bench/peers)
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
usage="usage: scripts/setup.sh [--test] [--bench]"
want_test=0
want_bench=0
for arg in "$@"; do
  case "$arg" in
    --test) want_test=1 ;;
    --bench) want_bench=1 ;;
    -h | --help) echo "$usage"; exit 0 ;;
    *) echo "setup: unknown option $arg" >&2; echo "$usage" >&2; exit 2 ;;
  esac
done

build_pkgs=(build-essential cmake ninja-build pkg-config libwebkit2gtk-4.1-dev libcurl4-openssl-dev
  nlohmann-json3-dev libfmt-dev libbrotli-dev brotli libgtest-dev libgmock-dev libbenchmark-dev ca-certificates
  xz-utils python3 python3-brotli python3-fonttools fonts-comic-neue libfontconfig-dev libx11-dev libxext-dev)
# The fonts the tests make books in every script with (CJK, Arabic, Hebrew, Devanagari, Thai and
# the rest of Noto's, monochrome emoji and symbols); the program itself uses whatever the desktop has.
test_fonts=(fonts-noto-cjk fonts-noto-core fonts-symbola)
test_pkgs=(xvfb xauth xdotool imagemagick webkit2gtk-driver x11-utils python3-onnx python3-numpy
  dbus dbus-x11 poppler-utils qpdf curl procps python3-gi gir1.2-gtk-3.0 sentencepiece
  clang-16 libclang-rt-16-dev llvm-16 "${test_fonts[@]}")
# The start benchmark's peers (the desktop's own PDF readers) and its real documents.
bench_pkgs=(evince zathura zathura-pdf-poppler r-doc-pdf texlive-pictures-doc poppler-utils xdotool x11-utils)

pkgs=("${build_pkgs[@]}")
[ "$want_test" = 1 ] && pkgs+=("${test_pkgs[@]}")
[ "$want_bench" = 1 ] && pkgs+=("${bench_pkgs[@]}")

missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
# The front end is built and tested with the Node.js that .node-version pins, installed into the
# checkout by scripts/fetch-node.sh; any npm can fetch it, so Debian's comes in only where there is
# none.
. "$here/scripts/node-env.sh"
command -v npm >/dev/null || missing+=(nodejs npm)
if [ "${#missing[@]}" -gt 0 ]; then
  # Installing takes Debian's apt-get, run as root (through sudo when there is one); without them
  # the reader is told what to install rather than meeting apt-get's own refusal.
  as_root=()
  if [ "$(id -u)" != 0 ] && command -v sudo >/dev/null; then as_root=(sudo); fi
  if ! command -v apt-get >/dev/null; then
    echo "setup: missing packages: ${missing[*]}" >&2
    echo "setup: there is no apt-get here to install them: install these Debian packages (or this" \
      "system's own equivalents), then run scripts/setup.sh again" >&2
    exit 1
  fi
  if [ "$(id -u)" != 0 ] && [ "${#as_root[@]}" = 0 ]; then
    echo "setup: missing packages: ${missing[*]}" >&2
    echo "setup: installing them needs root and there is no sudo; as root, run" >&2
    echo "  apt-get update && apt-get install --no-install-recommends ${missing[*]}" >&2
    echo "then run scripts/setup.sh again" >&2
    exit 1
  fi
  echo "setup: installing ${missing[*]}"
  "${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=300 update -qq
  "${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=300 install -y -qq \
    --no-install-recommends "${missing[@]}"
fi
"$here/scripts/fetch-node.sh"

"$here/scripts/fetch-onnxruntime.sh"
if [ "$want_test" = 1 ] || [ "$want_bench" = 1 ]; then "$here/scripts/fetch-ocr-detector.sh"; fi

# Installed again when the lock file or the pinned Node.js changes.
node_stamp="$here/third_party/node/.installed"
if [ ! -d "$here/frontend/node_modules" ] || [ "$here/frontend/package-lock.json" -nt "$here/frontend/node_modules/.package-lock.json" ] \
    || [ "$node_stamp" -nt "$here/frontend/node_modules/.package-lock.json" ]; then
  (cd "$here/frontend" && npm ci --no-audit --no-fund --loglevel=error)
fi

# The peers install without their install scripts: the inference library's package would fetch
# GPU libraries from elsewhere, and the benchmarks run it on the CPU only.
if [ "$want_bench" = 1 ] && { [ ! -d "$here/bench/peers/node_modules" ] \
    || [ "$here/bench/peers/package-lock.json" -nt "$here/bench/peers/node_modules/.package-lock.json" ] \
    || [ "$node_stamp" -nt "$here/bench/peers/node_modules/.package-lock.json" ]; }; then
  (cd "$here/bench/peers" && npm ci --ignore-scripts --no-audit --no-fund --loglevel=error)
fi
