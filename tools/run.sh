#!/usr/bin/env bash
# Starts the FTP service program in the foreground with a data folder inside the checkout.
set -euo pipefail
build=${1:-build}
top=$(cd "$(dirname "$0")/.." && pwd)
if [ ! -x "$build/halyard/halyard" ]; then
  echo "make run: the service program is not built yet; nothing runs."
  exit 0
fi
mkdir -p "$top/run"
export ORVIK_HOME="$top/run"
export ORVIK_STATE_DIR="$top/run/state"
exec "$build/halyard/halyard"
