#!/usr/bin/env bash
# Offers to install the tracker, the privileged part of per-application
# tracking (the program's "install" switch, run through sudo), when it is not
# installed or older than the one just built. Asks only at a terminal; says
# nothing more when the answer is no. Root needs no installation: the
# program runs the tracker it was built with.
set -euo pipefail
BUILD_DIR=${1:-build}
installed=/usr/local/libexec/flowtally/flowtally-tracker
built=$BUILD_DIR/flowtally-tracker
[[ $(id -u) -eq 0 ]] && exit 0
[[ -t 0 && -t 1 ]] || exit 0
[[ -x $built ]] || exit 0
if [[ -e $installed ]] && cmp -s "$built" "$installed" 2>/dev/null; then
  exit 0
fi
echo "Per-application tracking counts UDP, other users' programs and short connections only with its"
echo "tracker installed (a small program with the capabilities cap_bpf, cap_net_admin and cap_perfmon, for"
echo "the group \"flowtally\"). Install it now with: sudo $BUILD_DIR/flowtally -install"
read -r -p "Install it? [y/N] " answer
if [[ $answer == [yY]* ]]; then
  sudo "$BUILD_DIR/flowtally" -install || echo "The tracker was not installed; the program counts what it can without it."
fi
