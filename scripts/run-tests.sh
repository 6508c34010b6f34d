#!/bin/sh
# Builds and runs the whole test suite: native, AddressSanitizer + UndefinedBehaviorSanitizer,
# ThreadSanitizer, the fuzz targets (briefly), and the Windows build under Wine.
# usage: scripts/run-tests.sh [preset ...]   (default: every preset below)
set -eu
cd "$(dirname "$0")/.."
# The tests talk only to loopback and to namespaces they create. Items such as the DNS checks
# that `-p` runs with test parameters would otherwise ask the machine's own resolvers, so the
# suite runs in a mount namespace of its own whose resolver file names 127.0.0.1 alone (nothing
# answers there: such a lookup fails at once). Needs root; elsewhere the suite runs as it is.
if [ -z "${VLK_TEST_RESOLVER:-}" ] && [ "$(id -u)" -eq 0 ] && command -v unshare >/dev/null; then
  VLK_TEST_RESOLVER=$(mktemp)
  printf 'nameserver 127.0.0.1\noptions timeout:1 attempts:1\n' >"$VLK_TEST_RESOLVER"
  export VLK_TEST_RESOLVER
  rc=0
  unshare --mount --propagation private sh -c \
    'mount --bind "$VLK_TEST_RESOLVER" /etc/resolv.conf && exec "$0" "$@"' "$(pwd)/scripts/run-tests.sh" "$@" || rc=$?
  rm -f "$VLK_TEST_RESOLVER"
  exit "$rc"
fi
presets=${*:-"linux linux-asan linux-tsan linux-fuzz win64"}
jobs=$(nproc 2>/dev/null || echo 2)
for preset in $presets; do
  echo "=== $preset: configure and build"
  cmake --preset "$preset" >/dev/null
  case "$preset" in
    # The clang build exists for the fuzz targets; everything else is built and run by gcc.
    linux-fuzz) cmake --build --preset "$preset" -j "$jobs" --target fuzz_targets ;;
    *) cmake --build --preset "$preset" -j "$jobs" ;;
  esac
  echo "=== $preset: test"
  case "$preset" in
    # One wine server for the whole run. The slow soaks of the Windows build are run by hand
    # (ctest --preset win64 -L slow): their timing under Wine is not steady enough for CI.
    win64) ctest --preset "$preset" -LE 'slow|soak' ;;
    linux-fuzz) ctest --preset "$preset" -j "$jobs" -L fuzz ;;  # the rest ran in the gcc builds
    linux)
      ctest --preset "$preset" -j "$jobs" -LE 'slow|soak'
      # Measurements under a known load run alone, so that nothing else shares the machine.
      ctest --preset "$preset" -L slow ;;
    *) ctest --preset "$preset" -j "$jobs" -LE 'slow|soak' ;;
  esac
  if [ "$preset" = linux-fuzz ]; then
    echo "=== $preset: short fuzz runs"
    for f in build/linux-fuzz/fuzz/fuzz_*; do
      [ -x "$f" ] || continue
      case "$f" in *_replay) continue ;; esac
      name=$(basename "$f")
      corpus=tests/fuzz/corpus/${name#fuzz_}
      work=$(mktemp -d)
      # libFuzzer's per-input alarm interrupts the receive target's loopback connect (EINTR),
      # so that target runs without it; the outer time limit still bounds every run.
      case "$name" in fuzz_recv) per_input=0 ;; *) per_input=10 ;; esac
      timeout -k 10 120 "$f" -max_total_time=30 -timeout="$per_input" "$work" "$corpus" 2>"$work.log" ||
        { tail -n 40 "$work.log"; exit 1; }
      echo "$name: $(grep -E "^#[0-9]+ *DONE|^Done" "$work.log" | tail -n 1)"; rm -f "$work.log"
      rm -rf "$work"
    done
  fi
done
echo "=== all tests passed: $presets"
