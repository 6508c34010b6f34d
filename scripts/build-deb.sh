#!/bin/sh
# Builds the Debian package of the Linux agent from a configured and built build folder:
# the files its install rules lay out under /usr and /etc, and the package metadata of
# packaging/debian.
# usage: scripts/build-deb.sh [build folder (build/linux)] [output folder (build/dist)]
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build/linux}" && pwd)
out=${2:-$root/build/dist}
meta=$root/packaging/debian

version=$(sed -n 's/.*VLK_VERSION = "\([^"]*\)".*/\1/p' "$root/src/libs/vlkcommon/version.h")
# Debian sorts "1.0.0~rc1" before "1.0.0", as a release candidate should be.
version=$(printf '%s' "$version" | sed 's/rc/~rc/')
arch=$(dpkg --print-architecture)
stage=$build/deb-root
rm -rf "$stage"
DESTDIR=$stage cmake --install "$build" --prefix /usr --strip >/dev/null
# Packages own no /usr/local: an install into it is the administrator's.
doc=$stage/usr/share/doc/velkor-agent
install -d -m 755 "$doc" "$stage/DEBIAN"
install -m 644 "$meta/copyright" "$doc/copyright"
when=$(date -R -u -d "@$(git -C "$root" log -1 --format=%ct 2>/dev/null || date +%s)")
sed -e "s/@VERSION@/$version/g" -e "s/@DATE@/$when/" "$meta/changelog.in" | gzip -9n >"$doc/changelog.gz"
gzip -9n "$stage/usr/share/man/man8/velkor_agentd.8"
chmod 644 "$doc/changelog.gz" "$stage/usr/share/man/man8/velkor_agentd.8.gz"

# Library dependencies as dpkg-shlibdeps finds them (it wants a debian/control beside it).
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/debian"
printf 'Source: velkor-agent\n\nPackage: velkor-agent\nArchitecture: any\n' >"$work/debian/control"
depends=$(cd "$work" && dpkg-shlibdeps -O "$stage/usr/sbin/velkor_agentd" 2>/dev/null | sed -n 's/^shlibs:Depends=//p')
size=$(du -sk --exclude=DEBIAN "$stage" | cut -f1)
sed -e "s/@VERSION@/$version/" -e "s/@ARCH@/$arch/" -e "s/@SIZE@/$size/" -e "s/@DEPENDS@/$depends/" \
    "$meta/control.in" >"$stage/DEBIAN/control"
install -m 644 "$meta/conffiles" "$stage/DEBIAN/conffiles"
for script in postinst prerm postrm; do install -m 755 "$meta/$script" "$stage/DEBIAN/$script"; done
(cd "$stage" && find . -type f ! -path './DEBIAN/*' ! -path './etc/*' -printf '%P\0' | sort -z |
   xargs -0 md5sum) >"$stage/DEBIAN/md5sums"
chmod 644 "$stage/DEBIAN/md5sums"

mkdir -p "$out"
deb=$out/velkor-agent_${version}_$arch.deb
dpkg-deb --root-owner-group -Zxz --build "$stage" "$deb" >/dev/null
echo "$deb"
