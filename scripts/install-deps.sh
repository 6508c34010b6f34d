#!/bin/sh
# Installs everything the build and the tests need on a Debian 12 machine. Idempotent.
set -eu
if [ "$(id -u)" -ne 0 ]; then SUDO=sudo; else SUDO=; fi
packages="
  build-essential cmake ninja-build pkg-config git python3 dpkg-dev
  iproute2 procps
  gnulib libgtest-dev libgmock-dev googletest libbenchmark-dev
  clang-14 libclang-rt-14-dev
  g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64
  wine wine64
  wixl msitools lintian adduser
  openssh-server nginx-light dnsmasq-base vsftpd dovecot-pop3d dovecot-imapd opensmtpd
  busybox-static inetutils-telnetd telnet nftables chrony
"
missing=
for p in $packages; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing="$missing $p"
done
if [ -n "$missing" ]; then
  echo "installing:$missing"
  $SUDO apt-get update -q
  # The network tests start their own daemons: no package may start its system service.
  if [ ! -e /usr/sbin/policy-rc.d ]; then
    trap '$SUDO rm -f /usr/sbin/policy-rc.d' EXIT; trap 'exit 1' INT TERM
    printf '#!/bin/sh\nexit 101\n' | $SUDO tee /usr/sbin/policy-rc.d >/dev/null
    $SUDO chmod 755 /usr/sbin/policy-rc.d
  fi
  # shellcheck disable=SC2086
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q --no-install-recommends $missing
fi
