"""The real FTP daemon on a free loopback port, for the end-to-end tests.

A Daemon owns a temporary program folder (config.xml, the embedded database orvik.mdb, logs) and
a state folder. The database is brought to the current schema with orvik-dbinit before the first
start, so that a test can seed accounts, folders and settings rows with plain SQL first:

    d = Daemon()                      # schema created, listener row for 127.0.0.1:<free port>
    d.add_account("alice", "secret")  # home folder created under d.dir
    d.start()                         # foreground service host; waits until ready and listening
    ftp = d.ftp(); ftp.login("alice", "secret")
    ...
    d.close()                         # SIGTERM, wait, remove the folders

Everything is bounded in time; nothing leaves loopback.
"""
import ftplib
import os
import select
import shutil
import signal
import socket
import sqlite3
import subprocess
import tempfile
import time
import uuid

BUILD = os.environ.get("ORVIK_BUILD_DIR", os.path.join(os.path.dirname(__file__), "..", "..", "build"))
HALYARD = os.path.join(BUILD, "halyard", "halyard")
DBINIT = os.path.join(BUILD, "halyard", "orvik-dbinit")
SERVER_ID = "UNIVERSAL"


def free_port(host="127.0.0.1"):
    """A port that was free a moment ago; another process may take it before it is used (see
    reserve_port)."""
    with socket.socket() as s:
        s.bind((host, 0))
        return s.getsockname()[1]


def reserve_port(host="127.0.0.1"):
    """A socket holding a free port of host without listening on it. Bound with SO_REUSEADDR, it
    lets the daemon's listener (which sets SO_REUSEADDR too) bind and listen on the port beside it,
    while the kernel gives the port to no other bind and no outgoing connection. Close it when the
    daemon is done with the port."""
    s = socket.socket()
    try:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.bind((host, 0))
    except OSError:
        s.close()
        raise
    return s


def reply(ftp, line):
    """The whole reply to one command line, whatever its code."""
    try:
        return ftp.sendcmd(line)
    except ftplib.Error as e:
        return str(e)


def reply_of(ftp):
    """The next reply of a session (the end of a transfer, say), whatever its code."""
    try:
        return ftp.getresp()
    except ftplib.Error as e:
        return str(e)

def quit_quietly(ftp):
    """Ends a session however far it got."""
    try:
        ftp.quit()
    except (OSError, EOFError, ftplib.Error):
        ftp.close()

def sanitized_build():
    try:
        with open(os.path.join(BUILD, "CMakeCache.txt")) as f:
            return "ORVIK_SANITIZE:BOOL=ON" in f.read()
    except OSError:
        return False


def listening(port, host="127.0.0.1", pid=None):
    """True when a socket listens on host:port (read from /proc, without connecting); with pid,
    only a socket of that process or of a process below it counts."""
    want = "%08X:%04X" % (int.from_bytes(socket.inet_aton(host), "little"), port)
    any_addr = "00000000:%04X" % port
    inodes = set()
    with open("/proc/net/tcp") as f:
        for line in f.readlines()[1:]:
            fields = line.split()
            if fields[3] == "0A" and fields[1] in (want, any_addr):
                inodes.add(fields[9])
    if pid is None or not inodes:
        return bool(inodes)
    for p in process_tree(pid):
        try:
            names = os.listdir("/proc/%d/fd" % p)
        except OSError:
            continue
        for n in names:
            try:
                link = os.readlink("/proc/%d/fd/%s" % (p, n))
            except OSError:
                continue
            if link.startswith("socket:[") and link[8:-1] in inodes:
                return True
    return False


def run_in_namespace(test, prefix, script):
    """Runs `script inside` with python3 in a network namespace of its own, removed afterwards;
    the test fails with the script's output unless the script succeeds."""
    import sys
    namespace = "%s-%d" % (prefix, os.getpid())
    subprocess.run(["ip", "netns", "add", namespace], check=True, timeout=60, stdout=subprocess.DEVNULL)
    test.addCleanup(subprocess.run, ["ip", "netns", "del", namespace], timeout=60)
    r = subprocess.run(["ip", "netns", "exec", namespace, sys.executable, os.path.abspath(script), "inside"],
                       stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=600)
    test.assertEqual(r.returncode, 0, r.stdout)


def process_tree(pid):
    """pid and every process below it (a script may run the service as its child)."""
    parents = {}
    for n in os.listdir("/proc"):
        if not n.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % n) as f:
                # The name in parentheses may hold spaces: the parent follows the last ")".
                parents[int(n)] = int(f.read().rsplit(")", 1)[1].split()[1])
        except (OSError, ValueError, IndexError):
            continue
    tree, todo = [], [pid]
    while todo:
        p = todo.pop()
        tree.append(p)
        todo.extend(c for c, parent in parents.items() if parent == p)
    return tree


class ReadySocket:
    """A notification socket in folder, for NOTIFY_SOCKET as systemd gives it to a service: the
    service program sends READY=1 there once it runs. Closed, later notices find no socket and
    are dropped by the sender instead of filling a queue that nobody reads."""

    def __init__(self, folder):
        self.path = os.path.join(folder, "notify.sock")
        if os.path.exists(self.path):
            os.unlink(self.path)
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        try:
            self.sock.bind(self.path)
        except OSError:
            self.sock.close()
            raise

    def wait(self, proc, deadline):
        """True once READY=1 came; False when proc ended or the deadline (time.monotonic) passed
        first."""
        while proc.poll() is None:
            left = deadline - time.monotonic()
            if left <= 0:
                return False
            # Woken by the notice itself; the bound only lets an ended process be seen.
            if select.select([self.sock], [], [], min(left, 0.5))[0]:
                if b"READY=1" in self.sock.recv(4096).split(b"\n"):
                    return True
        return False

    def close(self):
        self.sock.close()
        try:
            os.unlink(self.path)
        except OSError:
            pass

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


CONFIG = """<?xml version="1.0" encoding="UTF-8"?>
<CONFIGURATION>
  <DATABASE ConnectionString="Provider=Microsoft.Jet.OLEDB.4.0; data source={db}"
            RemoteEdit="false" UseTransactions="true" DatabaseType="Detect" ServerIdentifier="UNIVERSAL"/>
  <LOGS ServerLogFolder="{home}/Server Logs" ClientLogFolder="{home}/ClientLogs" UseUnicode="false"/>
  <DATEFORMAT MSACCESS="%m/%d/%Y %H:%M:%S" SQLSERVER="%Y-%m-%dT%H:%M:%S"/>
  <SYSTEM IPADDRESS_COUNT="1000" XCRCLIMIT="0" LIMITUTF8="false"/>
  <SERVICE BroadcastBanManagementData="true" BroadcastClientSessionData="true" StartWaitTime="60"/>
  <GROUPMERGE>Shared-Group</GROUPMERGE>
{extra}</CONFIGURATION>
"""


# How long a start may take to report readiness and listen: generous, for a sanitizer build on a
# busy machine.
START_TIMEOUT = 120


class Daemon:
    def __init__(self, port=None, host="127.0.0.1", config_extra="", server_settings=None):
        self.dir = tempfile.mkdtemp(prefix="orvik-ftpd-")
        self.proc = None
        # A port of our own choosing stays held until close(), so no parallel test can take it
        # between here and the daemon's bind (nor between a stop and the next start).
        self._reservation = None
        try:
            if not port:
                self._reservation = reserve_port(host)
                port = self._reservation.getsockname()[1]
            self._prepare(port, host, config_extra, server_settings)
        except BaseException:
            self._release()
            raise

    def _prepare(self, port, host, config_extra, server_settings):
        self.home = os.path.join(self.dir, "program")
        self.state = os.path.join(self.dir, "state")
        self.events = os.path.join(self.dir, "events.log")
        self.db = os.path.join(self.home, "orvik.mdb")
        self.host = host
        self.port = port
        self.output = os.path.join(self.dir, "output.txt")
        os.makedirs(self.home)
        with open(os.path.join(self.home, "config.xml"), "w") as f:
            f.write(CONFIG.format(db=self.db, home=self.home, extra=config_extra))
        self.env = dict(os.environ, ORVIK_HOME=self.home, ORVIK_STATE_DIR=self.state,
                        ORVIK_EVENTLOG=self.events, ORVIK_DOCUMENTS=os.path.join(self.dir, "docs"))
        self.env.pop("ORVIK_SERVICE_KEY", None)
        self.env.pop("NOTIFY_SOCKET", None)
        # The shared objects of each daemon get names of their own, so parallel runs keep apart.
        self.env["ORVIK_IPC_NAMESPACE"] = "orvik-e2e-%d-%d" % (os.getpid(), self.port)
        subprocess.run([DBINIT, self.db], env=self.env, check=True, timeout=60,
                       stdout=subprocess.DEVNULL)
        # Active data connections leave from an ephemeral port: the port below the control port
        # may belong to another daemon of a parallel test.
        # The administration listener stays on loopback too.
        settings = {"DEFAULT_PORT": self.port, "USE_DEFAULT_PORT": 1, "USE_DEFAULT_INTERFACE": 0,
                    "AUTO_ACTIVATE": 1, "USE_RFCDEFAULT_PORT": 0, "ADMIN_INTERFACE": host}
        settings.update(server_settings or {})
        self.set_server(**settings)
        self.add_interface(host)

    @classmethod
    def prepared(cls, prepare, **kwargs):
        """A started daemon whose state `prepare(d)` set up first; nothing is left behind when the
        preparation or the start fails."""
        d = cls(**kwargs)
        try:
            prepare(d)
            d.start()
        except Exception:
            d.close()
            raise
        return d

    # ---- database -------------------------------------------------------------------------
    def sql(self, statement, params=()):
        """Runs one statement on the database; answers the rows of a query."""
        con = sqlite3.connect(self.db, timeout=30)
        try:
            cur = con.execute(statement, params)
            rows = cur.fetchall()
            con.commit()
            return rows
        finally:
            con.close()

    def insert(self, table, **columns):
        """Inserts one row; answers its new ID."""
        names = list(columns)
        con = sqlite3.connect(self.db, timeout=30)
        try:
            cur = con.execute("INSERT INTO %s (%s) VALUES (%s)" % (table, ", ".join(names),
                              ", ".join("?" * len(names))), [columns[n] for n in names])
            con.commit()
            return cur.lastrowid
        finally:
            con.close()

    def update(self, table, row_id, **columns):
        if columns:
            names = list(columns)
            self.sql("UPDATE %s SET %s WHERE ID = ?" % (table, ", ".join(n + " = ?" for n in names)),
                     [columns[n] for n in names] + [row_id])

    def set_server(self, **columns):
        """Sets columns of the server settings row, creating the row when it is missing."""
        rows = self.sql("SELECT ID FROM ServerSettings WHERE SERVER_IDENTIFIER = ?", (SERVER_ID,))
        if rows:
            self.update("ServerSettings", rows[0][0], **columns)
        else:
            self.insert("ServerSettings", SERVER_IDENTIFIER=SERVER_ID, **columns)

    def set_account_home_base(self, base):
        """Creates the folder below which SITE adduser may place home folders and names it in
        config.xml."""
        os.makedirs(base, exist_ok=True)
        config = os.path.join(self.home, "config.xml")
        with open(config) as f:
            text = f.read()
        with open(config, "w") as f:
            f.write(text.replace("<SYSTEM ", '<SYSTEM AccountHomeBase="%s" ' % base, 1))

    def add_interface(self, address, enable=1):
        return self.insert("ServerInterfaces", GUID=str(uuid.uuid4()).upper(), INTERFACE=address,
                           ENABLE=enable, SERVER_IDENTIFIER=SERVER_ID)

    def add_system_attributes(self, attributes):
        """Puts attributes (text such as 'PreLoginConnectionsPerAddress="0"') on config.xml's
        SYSTEM element; before start()."""
        path = os.path.join(self.home, "config.xml")
        with open(path) as f:
            config = f.read()
        with open(path, "w") as f:
            f.write(config.replace("<SYSTEM ", "<SYSTEM %s " % attributes, 1))

    def add_account(self, name, password, home=None, settings=None, account=None, folder=None,
                    quota=None, ratio=None):
        """A stand-alone account with its own settings, quota and ratio rows and a root folder
        (created on disk) with every file and folder right but DENY unless folder says otherwise.
        Answers a dict with the row IDs and the home folder."""
        if home is None:
            home = os.path.join(self.dir, "homes", name)
        os.makedirs(home, exist_ok=True)
        settings_id = self.insert("Settings", **(settings or {"IDLE_TIMEOUT": 300}))
        quota_id = self.insert("Quotas", **(quota or {"ENABLE_QUOTA": 0}))
        ratio_id = self.insert("Ratios", **(ratio or {"ENABLE_RATIO": 0}))
        rights = {"FILE_PERMISSION_READ": 1, "FILE_PERMISSION_WRITE": 1, "FILE_PERMISSION_APPEND": 1,
                  "FILE_PERMISSION_DELETE": 1, "FILE_PERMISSION_RENAME": 1, "FOLDER_PERMISSION_LIST": 1,
                  "FOLDER_PERMISSION_CREATE": 1, "FOLDER_PERMISSION_REMOVE": 1,
                  "FOLDER_PERMISSION_DENY": 0, "PASS_DOWN_FLAGS": 1}
        rights.update(folder or {})
        folder_id = self.insert("Folders", ACCOUNT_ID=-1, ROOT_ID=-1, NAME=home, ALIAS="/", TYPE=0, **rights)
        columns = {"ACCOUNT_ID": -1, "SETTINGS_ID": settings_id, "HOME_FOLDER_ID": folder_id,
                   "QUOTA_ID": quota_id, "RATIO_ID": ratio_id, "NAME": name, "PROFILE_NAME": name,
                   "PASSWORD": password, "PASSWORD_FORMAT": 0, "ACCOUNT_ENABLED": 1,
                   "FOLDER_PROPERTIES": 1, "ACCOUNT_TYPE": 0,
                   "CREATION_DATE": time.strftime("%Y-%m-%d %H:%M:%S")}
        columns.update(account or {})
        account_id = self.insert("Accounts", **columns)
        self.update("Accounts", account_id, ACCOUNT_ID=account_id)
        self.update("Folders", folder_id, ACCOUNT_ID=account_id, ROOT_ID=folder_id)
        return {"id": account_id, "settings_id": settings_id, "quota_id": quota_id,
                "ratio_id": ratio_id, "folder_id": folder_id, "home": home}

    def add_folder(self, account_id, root_id, name, alias, type_=1, **rights):
        """A virtual (type 1) or special (type 2) folder row of an account."""
        os.makedirs(name, exist_ok=True)
        return self.insert("Folders", ACCOUNT_ID=account_id, ROOT_ID=root_id, NAME=name, ALIAS=alias,
                           TYPE=type_, **rights)

    # ---- process --------------------------------------------------------------------------
    def start(self, wait_listening=True, timeout=START_TIMEOUT):
        """Starts the daemon and waits until it reports readiness (READY=1 on its notification
        socket, as under systemd), then until it listens on host:port unless wait_listening is
        false. A daemon that ends, fails to listen or does not come up in time is not left
        behind."""
        log_start = len(self.log_text())  # an earlier run's failures are not this one's
        with ReadySocket(self.dir) as ready:
            out = open(self.output, "ab")
            try:
                self.proc = subprocess.Popen([HALYARD], env=dict(self.env, NOTIFY_SOCKET=ready.path),
                                             stdout=out, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
            finally:
                out.close()
            deadline = time.monotonic() + timeout
            try:
                self._wait_ready(ready, deadline)
                if wait_listening:
                    self._wait_listening(deadline, log_start)
            except BaseException:
                # Never leave a daemon behind that did not come up.
                if self.proc is not None:
                    self.proc.kill()
                    self.proc.wait()
                    self.proc = None
                raise
        return self

    def _ended(self):
        if self.proc.poll() is None:
            return
        code, self.proc = self.proc.returncode, None
        raise RuntimeError("the daemon ended at start (%d):\n%s" % (code, self.output_text()))

    def _wait_ready(self, ready, deadline):
        if not ready.wait(self.proc, deadline):
            self._ended()
            raise RuntimeError("the daemon did not report ready within its time:\n%s" % self.output_text())
        # The start event follows the running report at once; callers read it as "started".
        while 100 not in self.event_ids():
            self._ended()
            if time.monotonic() > deadline:
                raise RuntimeError("the daemon wrote no start event within its time:\n%s" % self.output_text())
            time.sleep(0.02)

    def _wait_listening(self, deadline, log_start):
        failed = "Listener failed on %s:%d: " % (self.host, self.port)
        # The daemon's own socket: with a port given by the caller, another process may listen.
        while not listening(self.port, self.host, self.proc.pid):
            self._ended()
            if failed in self.log_text()[log_start:]:
                raise RuntimeError("the daemon could not listen on %s:%d:\n%s%s" % (
                    self.host, self.port, self.output_text(), self.log_text()))
            if time.monotonic() > deadline:
                raise RuntimeError("the daemon did not listen on %s:%d within its time:\n%s" % (
                    self.host, self.port, self.output_text()))
            time.sleep(0.02)

    def stop(self, timeout=60):
        """SIGTERM and wait; answers the exit status (killed after the time-out)."""
        if self.proc is None:
            return None
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=timeout)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        code, self.proc = self.proc.returncode, None
        return code

    def close(self):
        try:
            self.stop()
        finally:
            self._release()

    def _release(self):
        if self._reservation is not None:
            self._reservation.close()
            self._reservation = None
        shutil.rmtree(self.dir, ignore_errors=True)
        # A daemon that failed to start may leave its shared objects behind.
        env = getattr(self, "env", None)
        if env is not None:
            prefix = env["ORVIK_IPC_NAMESPACE"] + "."
            for n in os.listdir("/dev/shm"):
                if n.startswith(prefix):
                    try:
                        os.unlink(os.path.join("/dev/shm", n))
                    except OSError:
                        pass

    @property
    def pid(self):
        return self.proc.pid if self.proc else None

    # ---- clients --------------------------------------------------------------------------
    def ftp(self, timeout=10):
        f = ftplib.FTP()
        f.connect(self.host, self.port, timeout=timeout)
        return f

    def connect(self, timeout=10):
        return socket.create_connection((self.host, self.port), timeout=timeout)

    # ---- what the daemon wrote ------------------------------------------------------------
    def event_ids(self):
        if not os.path.exists(self.events):
            return []
        with open(self.events, encoding="utf-8", errors="replace") as f:
            return [int(line.split("\t")[2]) for line in f if line.count("\t") >= 3]

    def output_text(self):
        try:
            with open(self.output, "rb") as f:
                return f.read().decode("utf-8", errors="replace")
        except OSError:
            return ""

    @staticmethod
    def _decode(data):
        return data.decode("utf-16-le" if data[:2] == b"\xff\xfe" else "cp1252", errors="replace")

    def log_text(self):
        """The server log files, in date order."""
        logs = os.path.join(self.home, "Server Logs")
        text = ""
        if os.path.isdir(logs):
            for n in sorted(os.listdir(logs)):
                with open(os.path.join(logs, n), "rb") as f:
                    text += self._decode(f.read())
        return text

    def client_logs(self):
        """Every client log file's text, by path relative to the ClientLogs folder."""
        root = os.path.join(self.home, "ClientLogs")
        out = {}
        for dirpath, _, files in os.walk(root):
            for n in files:
                p = os.path.join(dirpath, n)
                with open(p, "rb") as f:
                    out[os.path.relpath(p, root)] = self._decode(f.read())
        return out

    def wait_for(self, predicate, timeout=30, what="condition"):
        """The predicate's first true value, polled until the time-out (generous: a sanitizer
        build on a busy machine is slow; a condition that holds returns at once)."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            value = predicate()
            if value:
                return value
            time.sleep(0.05)
        raise AssertionError("timed out waiting for %s" % what)

    def fd_count(self):
        return len(os.listdir("/proc/%d/fd" % self.pid))

    def thread_count(self):
        return len(os.listdir("/proc/%d/task" % self.pid))

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
