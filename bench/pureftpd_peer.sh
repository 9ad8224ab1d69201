#!/bin/sh
# Finds Debian's Pure-FTPd, the second peer the benchmarks compare with, and prints the path of
# its program. When it is not installed (it conflicts with vsftpd as a package) its Debian package
# is downloaded and unpacked into the folder given, which the caller removes:
#   bench/pureftpd_peer.sh FOLDER
# Nothing is installed and no service is started; the benchmark runs the program on a port of
# its own. Prints nothing when the program cannot be had.
folder=$1
if command -v pure-ftpd >/dev/null 2>&1; then
  command -v pure-ftpd
  exit 0
fi
[ -n "$folder" ] || exit 0
if [ ! -x "$folder/usr/sbin/pure-ftpd" ]; then
  mkdir -p "$folder/packages" || exit 0
  # apt-get download writes into the current folder.
  (cd "$folder/packages" && apt-get download -q pure-ftpd >/dev/null 2>&1) || exit 0
  for deb in "$folder"/packages/pure-ftpd_*.deb; do
    [ -f "$deb" ] && dpkg -x "$deb" "$folder" || exit 0
  done
fi
[ -x "$folder/usr/sbin/pure-ftpd" ] && echo "$folder/usr/sbin/pure-ftpd"
exit 0
