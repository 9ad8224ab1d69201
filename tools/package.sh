#!/usr/bin/env bash
# Makes the installable package of a build: BUILD-FOLDER/package/ holds the package description
# "setup.msi" (the files it places and the actions of libgunwale.so it calls), the programs and
# libraries it places, the installer setup-runner with libgunwale.so, the setup launcher capstan,
# its probe database "mini.mdb" and README.md (the launcher's default link).
#   tools/package.sh [BUILD-FOLDER]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-build}
case "$build" in /*) ;; *) build="$top/$build" ;; esac
out="$build/package"

# What the package places in the installation folder.
payload=(
  "halyard/halyard" "halyard/orvik-service" "halyard/orvik-mailbox" "halyard/orvik-dbinit"
  "keelson/libkeelson.so" "bowsprit/bowsprit" "bowsprit/bowsprit-call"
)
# What runs the installation, beside the description.
installer=("install/runner/setup-runner" "install/gunwale/libgunwale.so" "install/capstan/capstan")

for f in "${payload[@]}" "${installer[@]}"; do
  if [ ! -e "$build/$f" ]; then
    echo "make package: $build/$f is not built" >&2
    exit 1
  fi
done

# Made aside and moved into place whole, so that a failed run leaves no half package.
fresh="$out.new"
rm -rf "$fresh"
mkdir -p "$fresh"
for f in "${payload[@]}" "${installer[@]}"; do cp -p "$build/$f" "$fresh/"; done
cp "$top/README.md" "$fresh/README.md"
{
  echo '<?xml version="1.0" encoding="UTF-8"?>'
  echo '<package>'
  for f in "${payload[@]}"; do echo "  <file name=\"$(basename "$f")\"/>"; done
  echo '  <install><action entry="_MSIInstallService@4"/></install>'
  echo '  <remove><action entry="_MSIUnInstallService@4"/></remove>'
  echo '</package>'
} > "$fresh/setup.msi"
# The probe database the launcher opens to read the version of the data-access layer.
sqlite3 "$fresh/mini.mdb" "CREATE TABLE probe (id INTEGER);"
rm -rf "$out"
mv "$fresh" "$out"
echo "make package: $out"
