#!/bin/sh
# RETR and STOR of a 256 MiB file by 1 and 8 clients, LIST of 10 000 files, logins per second and
# idle-session memory, for the daemon of this build and for Debian's vsftpd beside it.
#   bench/transfer_bench.sh [build folder] [benchmark options]
set -e
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../build}
[ $# -gt 0 ] && shift
sh "$here/vsftpd_peer.sh"
ORVIK_BUILD_DIR=$build exec python3 "$here/transfer_bench.py" --vsftpd "$@"
