#!/bin/sh
# Builds PCRE2 for win64 from Debian's pcre2 source package with the MinGW-w64 toolchain.
# usage: build-win64-pcre2.sh <deps-cache-dir> <toolchain-file>
# The deb-src entries are derived from this machine's own apt sources, so no archive host
# is written anywhere; the result is cached in <deps-cache-dir>/pcre2.
set -eu
deps=$1
toolchain=$2
prefix=$deps/pcre2
[ -f "$prefix/lib/libpcre2-8.a" ] && exit 0

work=$deps/pcre2-src
rm -rf "$work"
mkdir -p "$work/apt/parts" "$work/apt/lists/partial"

# deb822 files: the same entries with Types: deb-src; one-line lists: deb -> deb-src.
for f in /etc/apt/sources.list.d/*.sources; do
  [ -f "$f" ] || continue
  sed -e 's/^Types:.*/Types: deb-src/' "$f" >> "$work/apt/parts/src.sources"
  echo >> "$work/apt/parts/src.sources"
done
for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
  [ -f "$f" ] || continue
  sed -n -e 's/^[[:space:]]*deb[[:space:]]/deb-src /p' "$f" >> "$work/apt/parts/src.list"
done

aptopts="-o Dir::Etc::SourceParts=$work/apt/parts -o Dir::Etc::SourceList=/dev/null -o Dir::State::Lists=$work/apt/lists -o Debug::NoDropPrivs=true -o APT::Sandbox::User=root"
# shellcheck disable=SC2086
apt-get $aptopts update >"$work/apt-update.log" 2>&1 || { cat "$work/apt-update.log"; exit 1; }
cd "$work"
codename=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
# shellcheck disable=SC2086
if ! apt-get $aptopts source --download-only pcre2 >"$work/apt-source.log" 2>&1; then
  rm -f pcre2_*
  # The security suite may list a version whose files are not served; take the release's.
  # shellcheck disable=SC2086
  apt-get $aptopts source --download-only "pcre2/$codename" >>"$work/apt-source.log" 2>&1 ||
    { cat "$work/apt-source.log"; exit 1; }
fi
dsc=$(ls pcre2_*.dsc | head -n 1)
dpkg-source --no-check -x "$dsc" src >/dev/null

cmake -S src -B build -G Ninja \
  -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
  -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_INSTALL_PREFIX="$prefix" \
  -DBUILD_SHARED_LIBS=OFF \
  -DPCRE2_BUILD_PCRE2_8=ON -DPCRE2_BUILD_PCRE2_16=OFF -DPCRE2_BUILD_PCRE2_32=OFF \
  -DPCRE2_SUPPORT_JIT=ON -DPCRE2_BUILD_PCRE2GREP=OFF -DPCRE2_BUILD_TESTS=OFF \
  -DPCRE2_SUPPORT_UNICODE=ON >"$work/cmake.log" 2>&1 || { cat "$work/cmake.log"; exit 1; }
cmake --build build >"$work/build.log" 2>&1 || { tail -50 "$work/build.log"; exit 1; }
cmake --install build >/dev/null
rm -rf "$work"
echo "PCRE2 for win64 installed in $prefix"
