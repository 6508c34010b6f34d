#!/bin/sh
# System calls of the agent per passive agent.ping: the agent runs under `strace -f -c` with the
# benchmark's configuration, load_client sends REQUESTS requests (one connection each, 8 at a
# time), and the agent is stopped; strace's table (calls by name) is printed, with the count
# per request.
# usage: bench/passive/strace_ping.sh AGENT LOAD_CLIENT [REQUESTS]   (default 20000)
set -eu
agent=$1; client=$2; requests=${3:-20000}
dir=$(mktemp -d)
port=$(python3 -c "import random;print(random.randint(20000,32000))")
cat >"$dir/agent.conf" <<CONF
StartAgents=8
Server=127.0.0.1
ListenIP=127.0.0.1
ListenPort=$port
DebugLevel=3
LogFile=$dir/agent.log
CONF
strace -f -c -o "$dir/strace.txt" "$agent" -c "$dir/agent.conf" >"$dir/agent.out" 2>&1 &
tracer=$!
for i in $(seq 50); do
  python3 -c "import socket;socket.create_connection(('127.0.0.1',$port),1)" 2>/dev/null && break
  sleep 0.2
done
# The start-up's own calls are left out: the table is taken from the requests on.
"$client" -a 127.0.0.1 -p "$port" -c 8 -n "$requests" -k agent.ping >"$dir/client.txt"
agent_pid=$(pgrep -P "$tracer" -x "$(basename "$agent")" | head -n 1 || true)
[ -n "$agent_pid" ] && kill -TERM "$agent_pid"
wait "$tracer" || true
cat "$dir/client.txt"
awk -v n="$requests" 'NR<=2 || /^-/ {print; next} NF>=5 {calls=$4; name=$NF; printf "%s   %.2f per request\n", $0, calls/n; next} {print}' "$dir/strace.txt"
cat "$dir/agent.out"; rm -rf "$dir"
