#!/bin/sh
# Installs Debian's vsftpd, the peer the benchmarks compare with, when it is missing (root only).
# The packaged service is kept from starting on port 21; the benchmarks start their own.
if ! command -v vsftpd >/dev/null 2>&1 && [ ! -x /usr/sbin/vsftpd ] && [ "$(id -u)" = 0 ]; then
  # policy-rc.d keeps the package from starting its own service on port 21.
  made_policy=
  if [ ! -e /usr/sbin/policy-rc.d ]; then
    printf '#!/bin/sh\nexit 101\n' > /usr/sbin/policy-rc.d && chmod +x /usr/sbin/policy-rc.d && made_policy=1
  fi
  DEBIAN_FRONTEND=noninteractive apt-get install -y -q vsftpd >/dev/null || true
  [ -n "$made_policy" ] && rm -f /usr/sbin/policy-rc.d
fi
exit 0
