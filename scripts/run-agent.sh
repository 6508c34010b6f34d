#!/bin/sh
# Builds the agent natively and for Windows, shows the Windows build's items under Wine and
# runs the native agent in the foreground on the bundled configuration (Ctrl+C ends it).
set -eu
cd "$(dirname "$0")/.."
cmake --preset linux >/dev/null && cmake --build --preset linux
cmake --preset win64 >/dev/null && cmake --build --preset win64
echo "=== Windows: build/win64/bin/velkor_agentd.exe -p under Wine"
build/win64/wine/wine-run.sh build/win64/bin/velkor_agentd.exe -c conf/velkor_agentd.conf -p
port=$(sed -n 's/^ListenPort=\([0-9]*\).*/\1/p' conf/velkor_agentd.conf | tail -n 1)
port=${port:-10050}
echo "=== native agent in the foreground on port $port; ask it from another shell:"
echo "    python3 -c 'import socket,struct,sys;k=sys.argv[1].encode();s=socket.create_connection((\"127.0.0.1\",$port));s.sendall(b\"VLKD\\\\x01\"+struct.pack(\"<Q\",len(k))+k);print(s.recv(65536)[13:].decode())' agent.ping"
exec build/linux/bin/velkor_agentd -c conf/velkor_agentd.conf
