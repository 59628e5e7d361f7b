#!/usr/bin/env bash
# Installs what is missing, builds, and starts Velumora (arguments are documents to open).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
"$here/scripts/setup.sh"
"$here/scripts/build.sh"
exec "$here/build/velumora" "$@"
