#!/bin/sh
# Logins per second (64 clients at a time) and the memory of 1000 idle logged-in sessions, for
# the daemon of this build and for Debian's vsftpd on a loopback port beside it.
#   bench/control_session_bench.sh [build folder] [benchmark options]   (--tls: protected logins)
# vsftpd is installed when it is missing (root only); the packaged service is left stopped.
set -e
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../build}
[ $# -gt 0 ] && shift
if ! command -v vsftpd >/dev/null 2>&1 && [ ! -x /usr/sbin/vsftpd ] && [ "$(id -u)" = 0 ]; then
  # policy-rc.d keeps the package from starting its own service on port 21.
  made_policy=
  if [ ! -e /usr/sbin/policy-rc.d ]; then
    printf '#!/bin/sh\nexit 101\n' > /usr/sbin/policy-rc.d && chmod +x /usr/sbin/policy-rc.d && made_policy=1
  fi
  DEBIAN_FRONTEND=noninteractive apt-get install -y -q vsftpd >/dev/null || true
  [ -n "$made_policy" ] && rm -f /usr/sbin/policy-rc.d
fi
ORVIK_BUILD_DIR=$build exec python3 "$here/control_session_bench.py" --vsftpd "$@"
