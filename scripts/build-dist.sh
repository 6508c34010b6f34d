#!/bin/sh
# Builds the three packages into build/dist/: the Windows installer (.msi) and zip from the
# win64 preset, and the Debian package from the linux preset. Run scripts/install-deps.sh first.
set -eu
cd "$(dirname "$0")/.."
jobs=$(nproc 2>/dev/null || echo 2)
cmake --preset win64 >/dev/null
cmake --build --preset win64 -j "$jobs" --target dist_windows
cmake --preset linux >/dev/null
cmake --build --preset linux -j "$jobs" --target velkor_agentd linux_conf
scripts/build-deb.sh build/linux build/dist >/dev/null
# lintian's own notes (I:) are listed; an error or a warning fails the build.
lintian --no-tag-display-limit -I build/dist/velkor-agent_*.deb 2>/dev/null | tee build/dist/lintian.txt
if grep -q '^[EW]:' build/dist/lintian.txt; then exit 1; fi
ls -l build/dist
