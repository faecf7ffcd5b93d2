#!/usr/bin/env bash
# Installs everything the project builds and tests with, from Debian's packages
# (and pinned npm tarballs in setup/steps.d). Idempotent: quick when all is there.
# Package lists: setup/debian/*.txt, one package a line, '#' starts a comment.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/.." && pwd)

sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi

mapfile -t wanted < <(cat "$here"/debian/*.txt | sed 's/#.*//' | tr -s ' \t' '\n' | sed '/^$/d' | sort -u)
missing=()
for pkg in "${wanted[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null || true)
  [ "$status" = "install ok installed" ] || missing+=("$pkg")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  # A second setup running at the same time waits for apt instead of failing on its lock.
  apt_wait=(-o DPkg::Lock::Timeout=1800)
  "${sudo_cmd[@]}" apt-get "${apt_wait[@]}" update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get "${apt_wait[@]}" install -y -qq --no-install-recommends "${missing[@]}"
  # The downloaded archives (near 2 GB) are not needed once installed, and the
  # build after this needs the disk.
  "${sudo_cmd[@]}" apt-get clean
fi

# Further steps (pinned sources fetched from the npm registry, generated files).
for step in "$here"/steps.d/*.sh; do
  [ -e "$step" ] || continue
  HUSHWRIGHT_ROOT="$root" bash "$step"
done
