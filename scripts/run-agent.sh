#!/bin/sh
# Builds the agent natively and for Windows, and runs both on the bundled configuration.
set -eu
cd "$(dirname "$0")/.."
cmake --preset linux >/dev/null && cmake --build --preset linux
cmake --preset win64 >/dev/null && cmake --build --preset win64
echo "=== native: build/linux/bin/velkor_agentd -c conf/velkor_agentd.conf -p"
build/linux/bin/velkor_agentd -c conf/velkor_agentd.conf -p
echo "=== Windows: build/win64/bin/velkor_agentd.exe -p under Wine"
build/win64/wine/wine-run.sh build/win64/bin/velkor_agentd.exe -c conf/velkor_agentd.conf -p
