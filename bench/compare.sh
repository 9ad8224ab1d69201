#!/bin/sh
# The figures of the server beside Debian's vsftpd and Pure-FTPd, in one run, each with its ratio
# to the best peer and each server's CPU per unit of work: RETR and STOR (plain and over TLS),
# logins per second at 64 clients alone and beside 1000 idle sessions, LIST of 10 000 files, CPU
# of 1000 and of 5000 idle sessions, memory when idle and 60 s after the load, a login burst
# under a limit of 1024 descriptors and the memory of a connect flood.
#   bench/compare.sh [build folder] [options of bench/compare.py]
# (--figures burst,flood takes only the last two, for instance.)
# Everything runs on loopback, on ports from the kernel, and stops at the end (about 15 to 20 minutes).
# vsftpd is installed when it is missing (root only); Pure-FTPd is unpacked into a temporary
# folder when it is not installed.
set -e
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../build}
[ $# -gt 0 ] && shift
sh "$here/vsftpd_peer.sh"
work=$(mktemp -d "${TMPDIR:-/tmp}/orvik-compare-XXXXXX")
trap 'rm -rf "$work"' EXIT INT TERM
pure=$(sh "$here/pureftpd_peer.sh" "$work/pure-ftpd")
ORVIK_BUILD_DIR=$build python3 "$here/compare.py" --pure-ftpd "$pure" "$@"
