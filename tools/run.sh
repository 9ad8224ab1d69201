#!/usr/bin/env bash
# Starts the FTP service program in the foreground with the data folder run/ of the checkout.
# On the first run it prepares run/: config.xml, the database with a listener on 127.0.0.1:PORT
# (default 2121) written into the server's own settings rows, and one account "demo" with a
# random password (kept in run/demo-password) and the home folder run/home, bans of addresses
# that fail to log in again and again, and a self-signed certificate for FTP over TLS in
# run/Certificates named by SERVER_CERT, and the administration link on 127.0.0.1. Later runs
# keep what run/ holds; a PORT given to one of them moves the listener. When no listener opens,
# the script stops the service and fails.
# Ctrl-C stops the service.
#   tools/run.sh [BUILD-FOLDER] [PORT]
set -euo pipefail
build=${1:-build}
# An empty PORT: 2121 on the first run, the stored port later.
given=${2:-}
port=${given:-2121}
top=$(cd "$(dirname "$0")/.." && pwd)
case "$build" in /*) ;; *) build="$top/$build" ;; esac
if [ ! -x "$build/halyard/halyard" ]; then
  echo "make run: the service program is not built yet; nothing runs."
  exit 0
fi
case "$port" in ''|*[!0-9]*) echo "make run: PORT must be a number"; exit 2 ;; esac
port=$((10#$port))
if [ "$port" -lt 1 ] || [ "$port" -gt 65535 ]; then echo "make run: PORT must be 1 to 65535"; exit 2; fi
if [ -n "$given" ]; then given=$port; fi
data="$top/run"
db="$data/orvik.mdb"
# run/ holds the database with the passwords, the demo password and the certificate's key: only
# its owner may enter it, also when an older run made it open to everyone.
mkdir -p "$data"
chmod 700 "$data"
# The service locks run/halyard.lock while it runs; a second run leaves its data alone.
if [ -e "$data/halyard.lock" ] && ! flock -n "$data/halyard.lock" true 2>/dev/null; then
  echo "make run: the data folder $data is in use by another running service" \
       "(process $(head -c 20 "$data/halyard.lock" | tr -dc 0-9)); this one does not start."
  exit 1
fi
if [ ! -e "$data/config.xml" ]; then
  cat > "$data/config.xml" <<XML
<?xml version="1.0" encoding="UTF-8"?>
<CONFIGURATION>
  <DATABASE ConnectionString="Provider=Microsoft.Jet.OLEDB.4.0; data source=$db"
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

# SQL text literal of a shell value.
lit() { local v=${1//\'/\'\'}; printf "'%s'" "$v"; }

if [ ! -e "$db" ]; then
  # Prepared aside and moved into place only when complete, so that a first run that fails
  # leaves nothing a later run would take as prepared.
  fresh="$db.new"
  rm -f "$fresh" "$fresh-journal"
  # The schema first, as the service would make it at its first start.
  (umask 077; "$build/halyard/orvik-dbinit" "$fresh" >/dev/null)
  home="$data/home"
  mkdir -p "$home"
  password=$(head -c 64 /dev/urandom | base64 | tr -dc 'A-Za-z0-9' | head -c 16)
  guid=$(tr 'a-z' 'A-Z' < /proc/sys/kernel/random/uuid)
  now=$(date '+%Y-%m-%d %H:%M:%S')
  sqlite3 "$fresh" <<SQL
BEGIN;
INSERT INTO ServerSettings (SERVER_IDENTIFIER)
  SELECT 'UNIVERSAL' WHERE NOT EXISTS (SELECT 1 FROM ServerSettings WHERE SERVER_IDENTIFIER = 'UNIVERSAL');
UPDATE ServerSettings SET DEFAULT_PORT = $port, USE_DEFAULT_PORT = 1, USE_DEFAULT_INTERFACE = 0, AUTO_ACTIVATE = 1,
    ADMIN_INTERFACE = '127.0.0.1'
  WHERE SERVER_IDENTIFIER = 'UNIVERSAL';
-- Guessing passwords: an address is banned for BAN_INTERVAL seconds after MAX_LOGIN_FAILURES
-- consecutive failed logins.
UPDATE ServerSettings SET BAN_LOGIN_FAILURES = 1 WHERE SERVER_IDENTIFIER = 'UNIVERSAL';
INSERT INTO ServerInterfaces (GUID, INTERFACE, ENABLE, SERVER_IDENTIFIER) VALUES ('$guid', '127.0.0.1', 1, 'UNIVERSAL');
INSERT INTO Settings (IDLE_TIMEOUT) VALUES (300);
INSERT INTO Quotas (ENABLE_QUOTA) VALUES (0);
INSERT INTO Ratios (ENABLE_RATIO) VALUES (0);
INSERT INTO Folders (ACCOUNT_ID, ROOT_ID, NAME, ALIAS, TYPE, FILE_PERMISSION_READ, FILE_PERMISSION_WRITE,
    FILE_PERMISSION_APPEND, FILE_PERMISSION_DELETE, FILE_PERMISSION_RENAME, FOLDER_PERMISSION_LIST,
    FOLDER_PERMISSION_CREATE, FOLDER_PERMISSION_REMOVE, FOLDER_PERMISSION_DENY, PASS_DOWN_FLAGS)
  VALUES (-1, -1, $(lit "$home"), '/', 0, 1, 1, 1, 1, 1, 1, 1, 1, 0, 1);
INSERT INTO Accounts (ACCOUNT_ID, SETTINGS_ID, HOME_FOLDER_ID, QUOTA_ID, RATIO_ID, NAME, PROFILE_NAME, PASSWORD,
    PASSWORD_FORMAT, ACCOUNT_ENABLED, FOLDER_PROPERTIES, ACCOUNT_TYPE, CREATION_DATE)
  VALUES (-1, (SELECT MAX(ID) FROM Settings), (SELECT MAX(ID) FROM Folders), (SELECT MAX(ID) FROM Quotas),
    (SELECT MAX(ID) FROM Ratios), 'demo', 'demo', '$password', 0, 1, 1, 0, '$now');
UPDATE Accounts SET ACCOUNT_ID = ID WHERE NAME = 'demo';
UPDATE Folders SET ACCOUNT_ID = (SELECT ID FROM Accounts WHERE NAME = 'demo'), ROOT_ID = ID
  WHERE ID = (SELECT HOME_FOLDER_ID FROM Accounts WHERE NAME = 'demo');
COMMIT;
SQL
  (umask 077; printf '%s\n' "$password" > "$data/demo-password")
  chmod 600 "$data/demo-password"
  mv "$fresh" "$db"
  echo "make run: prepared run/ (database, listener on 127.0.0.1:$port, account demo with home run/home)"
fi

for f in "$db" "$db-wal" "$db-shm" "$data/demo-password"; do
  if [ -e "$f" ]; then chmod 600 "$f"; fi
done

# The certificate store of run/: on the first run a self-signed certificate for localhost, so
# that an FTPS client connects at once (it will warn that nothing vouches for the certificate).
store="$data/Certificates"
mkdir -p "$store/MY" "$store/CA" "$store/ROOT"
if [ -z "$(ls -A "$store/MY" 2>/dev/null)" ]; then
  (umask 077
   openssl req -x509 -newkey rsa:2048 -nodes -sha256 -days 825 -subj "/CN=localhost" \
     -addext "subjectAltName=DNS:localhost,IP:127.0.0.1" -addext "extendedKeyUsage=serverAuth" \
     -keyout "$store/MY/server.key.new" -out "$store/MY/server.pem.new" 2>/dev/null)
  mv "$store/MY/server.key.new" "$store/MY/server.key"
  mv "$store/MY/server.pem.new" "$store/MY/server.pem"
  echo "make run: made a self-signed certificate for localhost in run/Certificates/MY"
fi
for f in "$store/MY"/*.key; do
  if [ -e "$f" ]; then chmod 600 "$f"; fi
done
# SERVER_CERT names the certificate by the Base64 SHA-1 digest of its DER form; an empty setting
# takes the one made above.
current=$(sqlite3 "$db" "SELECT IFNULL(SERVER_CERT, '') FROM ServerSettings WHERE SERVER_IDENTIFIER = 'UNIVERSAL';")
if [ -z "$current" ] && [ -r "$store/MY/server.pem" ]; then
  thumb=$(openssl x509 -in "$store/MY/server.pem" -outform DER | openssl dgst -sha1 -binary | base64 | tr -d '=')
  sqlite3 "$db" "UPDATE ServerSettings SET SERVER_CERT = $(lit "$thumb") WHERE SERVER_IDENTIFIER = 'UNIVERSAL';"
  current=$thumb
fi
if [ -n "$current" ]; then
  echo "make run: FTPS (AUTH TLS) with the certificate $current"
fi

# What this data folder serves, read back from its settings rows; a PORT given on a later run
# moves the listener there.
listen_port=$(sqlite3 "$db" "SELECT DEFAULT_PORT FROM ServerSettings WHERE SERVER_IDENTIFIER = 'UNIVERSAL';" 2>/dev/null || true)
# The port this run moved the listener from: a run whose new port cannot open puts it back.
moved_from=
if [ -n "$given" ] && [ -n "$listen_port" ] && [ "$given" != "$listen_port" ]; then
  sqlite3 "$db" "UPDATE ServerSettings SET DEFAULT_PORT = $given WHERE SERVER_IDENTIFIER = 'UNIVERSAL';"
  echo "make run: the listener moves from port $listen_port to port $given"
  moved_from=$listen_port
  listen_port=$given
fi
# The administration link stays on loopback unless the settings name an interface (a run/ made
# before the link was put there names none).
admin_addr=$(sqlite3 "$db" "SELECT IFNULL(ADMIN_INTERFACE, '') FROM ServerSettings WHERE SERVER_IDENTIFIER = 'UNIVERSAL';" 2>/dev/null || true)
if [ -z "$admin_addr" ]; then
  sqlite3 "$db" "UPDATE ServerSettings SET ADMIN_INTERFACE = '127.0.0.1' WHERE SERVER_IDENTIFIER = 'UNIVERSAL';"
  admin_addr=127.0.0.1
fi
echo "make run: administration link on $admin_addr"
listen_addr=$(sqlite3 "$db" "SELECT INTERFACE FROM ServerInterfaces WHERE ENABLE AND SERVER_IDENTIFIER = 'UNIVERSAL' LIMIT 1;" 2>/dev/null || true)
echo "make run: FTP address ${listen_addr:-127.0.0.1}:${listen_port:-$port}"
if [ -r "$data/demo-password" ]; then
  echo "make run: account demo, password $(cat "$data/demo-password") (kept in run/demo-password)"
fi

export ORVIK_HOME="$data"
export ORVIK_STATE_DIR="$data/state"
# The statistics map and the mailbox are named for this data folder, so that the services of two
# checkouts keep their own; a tool or Bowsprit reaches this one's with the same value.
export ORVIK_IPC_NAMESPACE=${ORVIK_IPC_NAMESPACE:-orvik-run-$(printf '%s' "$data" | sha1sum | cut -c1-12)}
echo "make run: statistics map and mailbox under ORVIK_IPC_NAMESPACE=$ORVIK_IPC_NAMESPACE"

# The automation server, registered in run/state: a bowsprit-call run with ORVIK_HOME and
# ORVIK_STATE_DIR naming run/ and run/state (see the README) starts it against this data folder.
if [ -x "$build/bowsprit/bowsprit" ]; then
  if "$build/bowsprit/bowsprit" -RegServer; then
    echo "make run: automation server registered in run/state" \
         "(export ORVIK_HOME=$data ORVIK_STATE_DIR=$data/state ORVIK_IPC_NAMESPACE=$ORVIK_IPC_NAMESPACE," \
         "then bowsprit-call)"
  else
    echo "make run: the automation server could not be registered in run/state"
  fi
fi
echo "make run: starting the FTP service in the foreground (data folder run/); Ctrl-C stops it."

# The service runs on when a listener cannot open (it says so only in its server log), so the
# script reads what this start adds to the log and stops the service when nothing listens.
logs=$(sed -n 's/.*ServerLogFolder="\([^"]*\)".*/\1/p' "$data/config.xml" | head -n 1)
logs=${logs:-$data/Server Logs}
declare -A before=()
for f in "$logs"/*.log; do
  if [ -e "$f" ]; then before[$f]=$(stat -c %s "$f"); fi
done
# The lines this start wrote (a UTF-16 log read as ASCII).
this_start() {
  local f
  for f in "$logs"/*.log; do
    if [ -e "$f" ]; then tail -c +$(( ${before[$f]:-0} + 1 )) "$f"; fi
  done | tr -d '\000\r'
}

"$build/halyard/halyard" &
pid=$!
trap 'kill -TERM "$pid" 2>/dev/null || true' INT TERM
set +e
ready=
for ((i = 0; i < 1800; i++)); do
  kill -0 "$pid" 2>/dev/null || break
  # Read whole, not through grep -q: under pipefail a reader that stops early fails the pipe.
  started=$(this_start)
  if [[ $started == *"Startup Routine Initialization Complete"* ]]; then ready=1; break; fi
  sleep 0.1
done
if [ -n "$ready" ] && [[ $started != *"Listening on"* ]]; then
  printf '%s\n' "$started" | grep "Listener failed" | sed 's/^[^-]*- /make run: /'
  echo "make run: no FTP listener opened on port ${listen_port:-$port}; stopping the service" \
       "(is the port in use? make run PORT=... picks another)."
  kill -TERM "$pid" 2>/dev/null
  while kill -0 "$pid" 2>/dev/null; do wait "$pid"; done
  if [ -n "$moved_from" ]; then
    sqlite3 "$db" "UPDATE ServerSettings SET DEFAULT_PORT = $moved_from WHERE SERVER_IDENTIFIER = 'UNIVERSAL';"
    echo "make run: the listener stays on port $moved_from"
  fi
  exit 1
fi
# Without its administration listener the service still serves FTP; say which port failed.
if [ -n "$ready" ] && [[ $started == *"The administration listener could not be opened"* ]]; then
  printf '%s\n' "$started" | grep -o "The administration listener could not be opened.*" | head -n 1 |
    sed 's/^/make run: /'
  echo "make run: the administration link is not open; FTP is served without it."
fi
wait "$pid"
rc=$?
# A signal interrupts the wait: wait again until the service has stopped.
while kill -0 "$pid" 2>/dev/null; do
  wait "$pid"
  rc=$?
done
exit $rc
