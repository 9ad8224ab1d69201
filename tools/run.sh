#!/usr/bin/env bash
# Starts the FTP service program in the foreground with the data folder run/ of the checkout.
# config.xml is written there with its default settings when it is absent. Ctrl-C stops it.
set -euo pipefail
build=${1:-build}
top=$(cd "$(dirname "$0")/.." && pwd)
case "$build" in /*) ;; *) build="$top/$build" ;; esac
if [ ! -x "$build/halyard/halyard" ]; then
  echo "make run: the service program is not built yet; nothing runs."
  exit 0
fi
data="$top/run"
mkdir -p "$data"
if [ ! -e "$data/config.xml" ]; then
  cat > "$data/config.xml" <<XML
<?xml version="1.0" encoding="UTF-8"?>
<CONFIGURATION>
  <DATABASE ConnectionString="Provider=Microsoft.Jet.OLEDB.4.0; data source=$data/orvik.mdb"
            RemoteEdit="false" UseTransactions="true" DatabaseType="Detect" ServerIdentifier="UNIVERSAL"/>
  <LOGS ServerLogFolder="$data/Server Logs" ClientLogFolder="$data/ClientLogs" UseUnicode="false"/>
  <DATEFORMAT MSACCESS="%m/%d/%Y %H:%M:%S" SQLSERVER="%Y-%m-%dT%H:%M:%S"/>
  <SYSTEM IPADDRESS_COUNT="1000" XCRCLIMIT="0" LIMITUTF8="false"/>
  <SERVICE BroadcastBanManagementData="true" BroadcastClientSessionData="true" StartWaitTime="90"/>
  <GROUPMERGE>Shared-Group</GROUPMERGE>
</CONFIGURATION>
XML
  echo "make run: wrote the default settings to run/config.xml"
fi
export ORVIK_HOME="$data"
export ORVIK_STATE_DIR="$data/state"
echo "make run: starting the FTP service in the foreground (data folder run/); Ctrl-C stops it."
exec "$build/halyard/halyard"
