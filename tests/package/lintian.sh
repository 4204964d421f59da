#!/usr/bin/env bash
# lintian must find no error in either package (warnings are shown, not failed on).
#   tests/package/lintian.sh DIR   (DIR holds the packages scripts/package wrote)
set -euo pipefail
dir=$1
if ! command -v lintian >/dev/null; then
  echo "lintian is not installed (scripts/install-deps installs it)"
  if [ "${CI:-}" = true ]; then exit 1; fi
  exit 77
fi
shopt -s nullglob
debs=("$dir"/ostrel_*.deb "$dir"/ostrel-sandbox_*.deb)
[ ${#debs[@]} -eq 2 ] || { echo "expected two packages in $dir, found: ${debs[*]}"; exit 1; }
lintian --fail-on error --info "${debs[@]}"
