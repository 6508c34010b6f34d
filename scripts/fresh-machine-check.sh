#!/bin/sh
# Tries the README's set-up on a fresh Debian 12 system, as a new user would: builds a minimal
# bookworm in a folder with debootstrap (from the package archive named in this machine's own
# apt sources), puts a clean clone of this checkout's HEAD in it, and runs in a chroot
#   1. scripts/install-deps.sh && scripts/run-tests.sh     to its end
#   2. scripts/install-deps.sh && scripts/run-agent.sh     until agent.ping answers on port 10050
# It prints the time of each step and exits non-zero when either command fails.
# Run by hand, as root; see the README ("Checking the set-up on a fresh machine").
#
# usage: scripts/fresh-machine-check.sh [--reuse] [--keep] [--cache DIR] [--root DIR]
#                                       [--cpus LIST] [--variant minbase|buildd|...] [--each-preset]
#   --reuse       start from the cached base system when there is one (default: a new
#                 debootstrap, which then replaces the cache)
#   --keep        keep the system folder afterwards (default: removed)
#   --cache DIR   where the base tarball is kept (default /var/cache/velkor-fresh-machine)
#   --root DIR    the folder for the system (default: a new folder under /var/tmp)
#   --cpus LIST   CPUs the commands inside may use (taskset list, default 0-5: the suite's
#                 build and ctest use as many jobs as they see CPUs)
#   --variant V   debootstrap variant (default minbase: only the packages Debian requires)
#   --each-preset when the test command fails (it stops at the first preset that fails), run
#                 scripts/run-tests.sh once more for each preset on its own, so that every
#                 preset's failures are listed; the check still fails
set -eu

case " $* " in *" -h "*|*" --help "*) sed -n '2,/^set -eu/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 0 ;; esac
if [ "$(id -u)" -ne 0 ]; then
  echo "fresh-machine-check: must run as root (debootstrap, chroot and mounts)" >&2; exit 2
fi
# Everything runs in a private mount namespace: the system's mounts never show on the host,
# and the kernel drops them even if this script is killed outright.
if [ -z "${VLK_FRESH_IN_NS:-}" ]; then
  export VLK_FRESH_IN_NS=1
  exec unshare --mount --propagation private "$0" "$@"
fi

suite=bookworm
reuse=0 keep=0 variant=minbase cpus=0-5 each_preset=0
cache=/var/cache/velkor-fresh-machine
root=
while [ $# -gt 0 ]; do
  case "$1" in
    --reuse) reuse=1 ;;
    --keep) keep=1 ;;
    --each-preset) each_preset=1 ;;
    --cache) cache=$2; shift ;;
    --root) root=$2; shift ;;
    --cpus) cpus=$2; shift ;;
    --variant) variant=$2; shift ;;
    -h|--help) sed -n '2,/^set -eu/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 0 ;;
    *) echo "fresh-machine-check: unknown option $1 (see --help)" >&2; exit 2 ;;
  esac
  shift
done

repo=$(cd "$(dirname "$0")/.." && pwd)


log() { echo "[fresh-machine $(date +%H:%M:%S)] $*"; }

# "URI SUITE" for every enabled deb entry of the machine's apt sources, one-line and deb822.
apt_sources() {
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -f "$f" ] || continue
    awk '$1 == "deb" { i = 2; if ($i ~ /^\[/) { while ($i !~ /\]$/) i++; i++ }
                       print $i, $(i + 1) }' "$f"
  done
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] || continue
    awk 'function flush() { if (types ~ /(^| )deb( |$)/ && enabled !~ /^no$/) {
                              nu = split(uris, u, " "); ns = split(suites, s, " ")
                              for (a = 1; a <= nu; a++) for (b = 1; b <= ns; b++) print u[a], s[b] }
                            types = uris = suites = enabled = "" }
         /^[ \t]*#/ { next }
         /^[ \t]*$/ { flush(); next }
         { key = tolower($1); sub(/^[^:]*:[ \t]*/, "") }
         key == "types:" { types = $0 } key == "uris:" { uris = $0 }
         key == "suites:" { suites = $0 } key == "enabled:" { enabled = tolower($0) }
         END { flush() }' "$f"
  done
}
sources=$(apt_sources | awk -v s="$suite" '$2 == s || $2 == s "-updates" || $2 == s "-security"' | sort -u)
mirror=$(printf '%s\n' "$sources" | awk -v s="$suite" '$2 == s { print $1; exit }')
if [ -z "$mirror" ]; then
  echo "fresh-machine-check: no '$suite' entry in this machine's apt sources to take the archive from" >&2
  exit 2
fi

[ -n "$root" ] || root=$(mktemp -d /var/tmp/velkor-fresh.XXXXXX)
mkdir -p "$root" "$cache"
root=$(cd "$root" && pwd -P)
tarball="$cache/$suite-$variant-$(dpkg --print-architecture).tar.gz"
results=
failed=0
step_pid=

# Processes whose root is the system folder were all started by this script (through chroot).
chroot_pids() {
  for p in /proc/[0-9]*; do
    [ "$(readlink "$p/root" 2>/dev/null)" = "$root" ] && echo "${p#/proc/}"
  done
  return 0
}
cleanup() {
  rc=$?
  set +e
  trap - EXIT INT TERM
  if [ -n "$step_pid" ]; then  # a step still running (interrupted): it and its children
    kill $(ps -o pid= --ppid "$step_pid") "$step_pid" 2>/dev/null
    wait "$step_pid" 2>/dev/null
  fi
  pids=$(chroot_pids)
  if [ -n "$pids" ]; then
    log "stopping processes left in the system:" $pids
    kill $pids 2>/dev/null; sleep 2
    pids=$(chroot_pids); [ -z "$pids" ] || kill -9 $pids 2>/dev/null
  fi
  for m in $(findmnt -rn -o TARGET -R "$root" 2>/dev/null | sort -r); do
    umount "$m" 2>/dev/null || umount -l "$m"
  done
  if [ "$keep" = 1 ]; then
    log "system kept in $root"
  elif findmnt -rn -R "$root" >/dev/null 2>&1; then
    log "not removing $root: something is still mounted below it"
  else
    rm -rf --one-file-system "$root"
  fi
  if [ -n "$results" ]; then
    echo "=== fresh-machine check: time of each step"
    printf '%s' "$results"
  fi
  exit "$rc"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# step NAME COMMAND...: runs and times one step (in a subshell, which stops at its first failing
# command); its result line goes into the summary.
step() {
  name=$1; shift
  log "step '$name' starts"
  t0=$(date +%s)
  # In the background, so that a signal to this script is acted on at once (by the trap).
  set +e; (set -e; "$@") & step_pid=$!; wait "$step_pid"; rc=$?; step_pid=; set -e
  secs=$(( $(date +%s) - t0 ))
  if [ "$rc" -eq 0 ]; then verdict=ok; else verdict="FAILED (exit $rc)"; failed=1; fi
  line=$(printf '%-44s %6d s  %s' "$name" "$secs" "$verdict")
  results="$results$line
"
  log "step '$name': $verdict after $secs s"
  return "$rc"
}

make_base() {
  if [ "$reuse" = 1 ] && [ -f "$tarball" ]; then
    log "unpacking the cached base $tarball"
    tar -xzpf "$tarball" -C "$root"
    return
  fi
  command -v debootstrap >/dev/null || { apt-get update -q && apt-get install -y -q debootstrap; }
  debootstrap --variant="$variant" "$suite" "$root" "$mirror"
  # A fresh machine's own files: the archive this machine uses, its resolver, host name, hosts.
  printf '%s\n' "$sources" | awk '{ print "deb " $1 " " $2 " main" }' >"$root/etc/apt/sources.list"
  cp /etc/resolv.conf "$root/etc/resolv.conf"
  hostname >"$root/etc/hostname"
  [ -s "$root/etc/hosts" ] || printf '127.0.0.1\tlocalhost\n::1\t\tlocalhost ip6-localhost ip6-loopback\n' >"$root/etc/hosts"
  rm -rf "$root"/var/cache/apt/archives/*.deb "$root"/var/lib/apt/lists/*_* 2>/dev/null || true
  log "caching the base system in $tarball"
  tar -czpf "$tarball.part" -C "$root" . && mv "$tarball.part" "$tarball"
}

mount_system() {
  # The system's / is a mount point of its own, as on a real machine (unshare, for one, needs
  # that to make its mounts private).
  mount --bind "$root" "$root"
  mount -t proc proc "$root/proc"
  mount -t sysfs sysfs "$root/sys"
  mount --bind /dev "$root/dev"
  mount --bind /dev/pts "$root/dev/pts"
  mount -t tmpfs -o mode=1777 tmpfs "$root/dev/shm"
  mount -t tmpfs -o mode=755 tmpfs "$root/run"
}

clone_head() {
  if [ -n "$(git -C "$repo" status --porcelain --untracked-files=no)" ]; then
    log "note: the checkout has uncommitted changes; only HEAD is checked"
  fi
  head=$(git -C "$repo" rev-parse HEAD)
  git clone -q --no-hardlinks "$repo" "$root/root/velkor-agent"
  git -C "$root/root/velkor-agent" checkout -q --detach "$head"
  log "clone of HEAD $(git -C "$repo" log -1 --format='%h %s' "$head")"
}

# in_system COMMAND: a login shell's environment in the system, in the clone, as root.
in_system() {
  taskset -c "$cpus" chroot "$root" /usr/bin/env -i HOME=/root USER=root LOGNAME=root \
    SHELL=/bin/sh TERM="${TERM:-dumb}" PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
    /bin/sh -c "cd /root/velkor-agent && $1"
}

ask_ping() {
  python3 - "$1" <<'EOF'
import socket, struct, sys
try:
    s = socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=5)
    s.sendall(b"VLKD\x01" + struct.pack("<Q", 10) + b"agent.ping")
    data = b""
    while True:
        chunk = s.recv(65536)
        if not chunk:
            break
        data += chunk
    sys.exit(0 if data[13:] == b"1" else 1)
except OSError:
    sys.exit(1)
EOF
}

run_agent_until_ping() {
  port=$(sed -n 's/^ListenPort=\([0-9]*\).*/\1/p' "$root/root/velkor-agent/conf/velkor_agentd.conf" | tail -n 1)
  port=${port:-10050}
  # The system shares this machine's loopback: wait a while for another user of the port.
  tries=0
  while ask_ping "$port" || ! python3 -c "import socket;socket.socket().bind(('127.0.0.1',$port))" 2>/dev/null; do
    tries=$((tries + 1))
    if [ "$tries" -gt 60 ]; then
      echo "fresh-machine-check: port $port on 127.0.0.1 is taken on this machine: the agent cannot listen there" >&2
      return 1
    fi
    [ "$tries" -gt 1 ] || log "port $port is taken on this machine; waiting up to 5 minutes for it"
    sleep 5
  done
  # taskset, chroot, env and both shells exec in turn, so this PID ends up being the agent's.
  taskset -c "$cpus" chroot "$root" /usr/bin/env -i HOME=/root USER=root LOGNAME=root \
    SHELL=/bin/sh TERM="${TERM:-dumb}" PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
    /bin/sh -c 'cd /root/velkor-agent && scripts/install-deps.sh && exec scripts/run-agent.sh' &
  agent_pid=$!
  deadline=$(( $(date +%s) + 1800 ))
  while :; do
    if ! kill -0 "$agent_pid" 2>/dev/null; then
      wait "$agent_pid" || true
      echo "fresh-machine-check: the run command ended before agent.ping answered" >&2
      return 1
    fi
    if ask_ping "$port"; then
      log "agent.ping answered 1 on 127.0.0.1:$port (agent PID $agent_pid: $(cat /proc/$agent_pid/comm))"
      break
    fi
    [ "$(date +%s)" -lt "$deadline" ] || { echo "fresh-machine-check: no answer on port $port in 30 minutes" >&2; return 1; }
    sleep 2
  done
  kill "$agent_pid"
  wait "$agent_pid" || true
  log "agent (PID $agent_pid) stopped"
}

log "system in $root, archive from this machine's apt sources, CPUs $cpus"
step "debootstrap $suite ($variant) or cached base" make_base
step "clean clone of HEAD" clone_head
mount_system
if ! step "install-deps.sh && run-tests.sh" in_system 'scripts/install-deps.sh && scripts/run-tests.sh' &&
   [ "$each_preset" = 1 ]; then
  for preset in linux linux-asan linux-tsan linux-fuzz win64; do
    step "  then run-tests.sh $preset alone" in_system "scripts/run-tests.sh $preset" || true
  done
fi
step "install-deps.sh && run-agent.sh, agent.ping" run_agent_until_ping || true

# What this system cannot give the suite: it shares the host's kernel and network, so the
# kernel's own settings (IPv6 on or off, namespaces, limits) and the ports in use on loopback
# are the host's; it runs no init system, so nothing has ever logged in (no /run/utmp) and no
# service manager runs; and like a fresh debootstrap it has no locale configured (no LANG).
log "limits of this check: the kernel (IPv6, namespaces, sysctls) and the loopback ports are" \
    "this machine's; no init system or login ever ran in it, so /run/utmp is absent and systemd" \
    "units are not started; the commands run with no LANG set, as a new system gives them"
if [ "$failed" -ne 0 ]; then log "FAILED"; exit 1; fi
log "both commands passed"
