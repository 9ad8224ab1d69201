#!/bin/sh
# Logins per second (64 clients at a time) and the memory of 1000 idle logged-in sessions, for
# the daemon of this build and for Debian's vsftpd on a loopback port beside it.
#   bench/control_session_bench.sh [build folder] [benchmark options]   (--tls: protected logins,
#   --slow-reverse MS: one more client, from 127.0.0.2, whose reverse lookup takes MS ms longer)
# vsftpd is installed when it is missing (root only); the packaged service is left stopped.
set -e
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../build}
[ $# -gt 0 ] && shift
sh "$here/vsftpd_peer.sh"
ORVIK_BUILD_DIR=$build exec python3 "$here/control_session_bench.py" --vsftpd "$@"
