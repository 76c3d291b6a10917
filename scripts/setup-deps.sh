#!/usr/bin/env bash
# Installs the Debian packages Flowtally needs, only when one is missing.
# Idempotent: with everything present it runs one dpkg-query and exits.
#
# apt-get install upgrades an installed package only where a package being
# installed needs a newer version of it (a -dev package needs its library at
# its own version: libcurl4-openssl-dev takes libcurl4 along, and with it
# curl). The package lists already on the machine usually match what is
# installed, so they are tried first; only when they cannot serve are the
# lists brought up to date. Whatever installed package would be upgraded is
# named before anything is installed. Nothing else is upgraded (no
# "apt-get upgrade"), and no recommended packages are added.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build pkg-config ccache lld
  qt6-base-dev qt6-base-dev-tools qt6-svg-dev qt6-multimedia-dev qt6-qpa-plugins libqt6dbus6 qtkeychain-qt6-dev
  gstreamer1.0-plugins-base gstreamer1.0-plugins-good
  libsqlite3-dev sqlite3 libssl-dev libcurl4-openssl-dev libsnmp-dev libpugixml-dev nlohmann-json3-dev
  libmnl-dev zlib1g-dev libxxhash-dev
  clang libbpf-dev bpftool libcap-dev
  libxcb1-dev libxcb-keysyms1-dev libxcb-ewmh-dev libxcb-icccm4-dev
  iso-flags-svg qt6-translations-l10n
  libgtest-dev libgmock-dev libbenchmark-dev
  xvfb xauth openbox tint2 xdotool x11-utils
  snmpd snmp miniupnpd-nftables python3-aiosmtpd mmdb-bin desktop-file-utils iproute2
  vnstat nethogs openssl python3 tzdata
)

installed=$(dpkg-query -W -f='${Package} ${Status}\n' "${PACKAGES[@]}" 2>/dev/null | awk '$4 == "installed" {print $1}' || true)
missing=()
for p in "${PACKAGES[@]}"; do
  grep -qx -- "$p" <<<"$installed" || missing+=("$p")
done
[[ ${#missing[@]} -eq 0 ]] && exit 0

echo "Installing missing packages: ${missing[*]}"
SUDO=""
[[ $(id -u) -eq 0 ]] || SUDO="sudo"
export DEBIAN_FRONTEND=noninteractive
# Keep package scripts from starting daemons (snmpd, miniupnpd) on the host.
policy=/usr/sbin/policy-rc.d
added_policy=0
if [[ ! -e $policy ]]; then
  printf '#!/bin/sh\nexit 101\n' | $SUDO tee $policy >/dev/null
  $SUDO chmod +x $policy
  added_policy=1
fi
cleanup() { if [[ $added_policy -eq 1 ]]; then $SUDO rm -f $policy; fi; }
trap cleanup EXIT
install_args=(-y -qq --no-install-recommends)

# The installed packages that installing the missing ones would upgrade,
# by the current package lists (a simulation: nothing is fetched).
upgrades() {
  apt-get install -s "${install_args[@]}" "${missing[@]}" 2>/dev/null | awk '/^Inst [^ ]+ \[/ {print $2}' | sort -u
}
# Installs the missing packages after naming what they upgrade; false when
# the lists cannot serve them (a package unknown to them, or no longer on the
# mirror).
install_missing() {
  apt-get install -s "${install_args[@]}" "${missing[@]}" >/dev/null 2>&1 || return 1
  local upgraded
  upgraded=$(upgrades | tr '\n' ' ')
  if [[ -n $upgraded ]]; then
    echo "These installed packages are upgraded too, because the packages installed need their newer version: $upgraded"
  fi
  $SUDO apt-get install "${install_args[@]}" "${missing[@]}"
}

if ! install_missing; then
  $SUDO apt-get update -qq
  install_missing
fi
