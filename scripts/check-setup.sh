#!/usr/bin/env bash
# Checks the set-up's own decisions without installing or fetching anything: how scripts/setup.sh
# takes its options and whether and how it calls apt-get (under stand-ins for id, sudo, apt-get and
# dpkg-query on a PATH of their own), and which npm architecture each machine name maps to.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
failures=0

fail() {
  echo "check-setup: $1" >&2
  failures=$((failures + 1))
}

# A PATH holding only the tools setup.sh reaches for before its fetches, with stand-ins that
# record their calls: dpkg-query finds nothing installed, apt-get and sudo stop the run.
stand_in() {
  printf '#!/bin/sh\n%s\n' "$2" >"$1"
  chmod +x "$1"
}
make_path() { # make_path DIR UID WITH_SUDO WITH_APT
  mkdir -p "$1"
  for tool in bash env dirname grep cat; do ln -s "$(command -v "$tool")" "$1/$tool"; done
  stand_in "$1/id" "echo $2"
  stand_in "$1/dpkg-query" 'exit 1'
  [ "$3" = 1 ] && stand_in "$1/sudo" "echo \"sudo \$*\" >>$scratch/calls; exit 1"
  [ "$4" = 1 ] && stand_in "$1/apt-get" "echo \"apt-get \$*\" >>$scratch/calls; exit 1"
  return 0
}

# name | arguments | uid | sudo | apt-get | exit status | first recorded call | in the messages
cases=(
  "unknown option|--tset|0|1|1|2||usage: scripts/setup.sh [--test] [--bench]"
  "unknown option after a known one|--test -x|0|1|1|2||unknown option -x"
  "help|--help|0|1|1|0||usage: scripts/setup.sh"
  "root installs directly, even with sudo there|--test|0|1|1|1|apt-get -o DPkg::Lock::Timeout=300 update -qq|"
  "a user installs through sudo|--bench|1000|1|1|1|sudo env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=300 update -qq|"
  "a user without sudo is told what to run|--test|1000|0|1|1||apt-get install --no-install-recommends build-essential"
  "no apt-get|--test|0|1|0|1||there is no apt-get here"
)
n=0
for row in "${cases[@]}"; do
  IFS='|' read -r name args uid sudo apt status call message <<<"$row"
  n=$((n + 1))
  bin="$scratch/bin$n"
  make_path "$bin" "$uid" "$sudo" "$apt"
  rm -f "$scratch/calls"
  got=0
  # shellcheck disable=SC2086 # the row's arguments are words
  env -i HOME="$scratch" PATH="$bin" "$bin/bash" "$here/scripts/setup.sh" $args >"$scratch/out" 2>&1 || got=$?
  first=$(head -n 1 "$scratch/calls" 2>/dev/null || true)
  [ "$got" = "$status" ] || fail "$name: exit status $got, wanted $status"
  [ "$first" = "$call" ] || fail "$name: first call '$first', wanted '$call'"
  [ -z "$message" ] || grep -qF -- "$message" "$scratch/out" || fail "$name: no '$message' in: $(cat "$scratch/out")"
done

# machine name | npm architecture ('' when none is pinned)
arches=("x86_64|x64" "aarch64|arm64" "arm64|arm64" "riscv64|" "i686|")
for row in "${arches[@]}"; do
  IFS='|' read -r machine want <<<"$row"
  bin="$scratch/uname-$machine"
  mkdir -p "$bin"
  stand_in "$bin/uname" "echo $machine"
  got=$(PATH="$bin:$PATH" bash -c '. "$1/scripts/npm-fetch.sh" && fetch_arch "test library"' _ "$here" 2>"$scratch/out") || true
  [ "$got" = "$want" ] || fail "$machine maps to '$got', wanted '$want'"
  [ -n "$want" ] || grep -qF "no test library is pinned for $machine" "$scratch/out" \
    || fail "$machine: no message naming it"
done

[ "$failures" = 0 ] && echo "check-setup: all set-up checks pass"
[ "$failures" = 0 ]
