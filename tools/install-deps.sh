#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need; does nothing when all are present.
set -euo pipefail

packages=(
  g++ cmake ninja-build pkg-config ccache make git
  zlib1g-dev libssl-dev openssl libsqlite3-dev sqlite3
  unixodbc-dev tdsodbc libsqliteodbc odbcinst
  libpugixml-dev duktape-dev libpam0g-dev libattr1-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  python3 curl lftp procps
  clang-format
  libfltk1.3-dev libxcursor-dev libxinerama-dev fonts-dejavu-extra xvfb xdotool imagemagick
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

[ ${#missing[@]} -eq 0 ] && exit 0

echo "install-deps: installing ${missing[*]}"
SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO="sudo"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
