"""Log maintenance against the real daemon: the maintenance timer's first run deletes exactly the
server-log and client-log ".log" files older than the configured days (ages set with touch -d),
removes client-log folders it has emptied, reports each deletion and each failure as event 121,
and touches nothing outside the log folders (an account name that climbs out, a link that points
out)."""
import os
import subprocess
import time
import unittest

from ftpd import SERVER_ID, Daemon

LIMIT = 5


def touch(path, days, folder=False):
    if folder:
        os.makedirs(path, exist_ok=True)
    else:
        os.makedirs(os.path.dirname(path), exist_ok=True)
        open(path, "a").close()
    subprocess.run(["touch", "-d", "%d days ago" % days, path], check=True)


class LogMaintenanceTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.d = Daemon.prepared(cls.prepare)
        # A folder among the server logs stops the harness's own log reading at start, so it comes
        # after the start (the first maintenance run is ten seconds later).
        touch(cls.paths["server_folder"], 30, folder=True)

    @classmethod
    def tearDownClass(cls):
        cls.d.close()

    @classmethod
    def prepare(cls, d):
        d.insert("ServerLogSettings", SERVER_IDENTIFIER=SERVER_ID, SERVERFILELOG_DELETION=LIMIT,
                 CLIENTFILELOG_DELETION=LIMIT)
        d.add_account("demo", "demo")
        d.add_account("../outside", "x", home=os.path.join(d.dir, "homes", "outside"))
        server_logs = os.path.join(d.home, "Server Logs")
        client = os.path.join(d.home, "ClientLogs", "demo")
        cls.paths = {
            "server_old": os.path.join(server_logs, "old.log"),
            "server_old_upper": os.path.join(server_logs, "OLDER.LOG"),
            "server_edge": os.path.join(server_logs, "edge.log"),
            "server_text": os.path.join(server_logs, "old.txt"),
            "server_folder": os.path.join(server_logs, "folder.log"),
            "client_old": os.path.join(client, "January 01 2026 [Thursday]", "10.00.00_127.0.0.1_1.log"),
            "client_old_folder": os.path.join(client, "January 01 2026 [Thursday]"),
            "client_recent": os.path.join(client, "February 01 2026 [Sunday]", "10.00.00_127.0.0.1_2.log"),
            "client_kept_folder": os.path.join(client, "February 01 2026 [Sunday]"),
            "client_old_text": os.path.join(client, "notes.txt"),
            "climbing_out": os.path.join(d.home, "outside", "old.log"),
            "linked_out": os.path.join(d.dir, "elsewhere", "old.log"),
        }
        p = cls.paths
        touch(p["server_old"], LIMIT + 5)
        touch(p["server_old_upper"], LIMIT + 1)
        touch(p["server_edge"], LIMIT)
        touch(p["server_text"], 30)
        touch(p["client_old"], LIMIT + 5)
        touch(p["client_old_folder"], LIMIT + 5, folder=True)
        touch(p["client_recent"], 0)
        touch(p["client_kept_folder"], LIMIT + 5, folder=True)
        touch(p["client_old_text"], 30)
        touch(p["climbing_out"], 30)
        touch(p["linked_out"], 30)
        os.symlink(os.path.dirname(p["linked_out"]), os.path.join(client, "link"))

    def messages(self):
        if not os.path.exists(self.d.events):
            return []
        with open(self.d.events, encoding="utf-8") as f:
            return [line.rstrip("\n").split("\t")[4] for line in f
                    if line.count("\t") >= 4 and line.split("\t")[2] == "121"]

    def test_only_old_log_files_inside_the_log_folders_go_and_each_is_reported(self):
        p = self.paths
        # The folder list is processed last, in the order the walk met the folders: once both of
        # its reports are there the run is over.
        self.d.wait_for(lambda: all(any(f + '"' in m for m in self.messages())
                                    for f in (p["client_kept_folder"], p["client_old_folder"])),
                        timeout=120, what="the end of the first maintenance run")
        deleted = "%s log maintenance deleted log file \"%s\". It was older than %d days"
        failed = "%s log maintenance was unable to deleted log file \"%s\". System error code was %d"
        self.assertEqual(sorted(self.messages()), sorted([
            deleted % ("Server", p["server_old"], LIMIT),
            deleted % ("Server", p["server_old_upper"], LIMIT),
            deleted % ("Client", p["client_old"], LIMIT),
            deleted % ("Client", p["client_old_folder"], LIMIT),
            failed % ("Client", p["client_kept_folder"], 39),  # ENOTEMPTY
        ]))
        for gone in ("server_old", "server_old_upper", "client_old", "client_old_folder"):
            self.assertFalse(os.path.exists(p[gone]), gone)
        for kept in ("server_edge", "server_text", "server_folder", "client_recent", "client_kept_folder",
                     "client_old_text", "climbing_out", "linked_out"):
            self.assertTrue(os.path.exists(p[kept]), kept)


def age(path, days):
    """Sets a path's times (any bytes name) to `days` ago."""
    t = time.time() - days * 86400
    os.utime(path, (t, t))


def make_file(path, days):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    open(path, "ab").close()
    age(path, days)


def events(d):
    if not os.path.exists(d.events):
        return []
    with open(d.events, encoding="utf-8", errors="replace") as f:
        return [line.rstrip("\n").split("\t")[4] for line in f
                if line.count("\t") >= 4 and line.split("\t")[2] == "121"]


def current_server_log(d):
    folder = os.path.join(d.home, "Server Logs")
    [name] = [n for n in os.listdir(folder) if n.endswith(".log") and n != "old.log"]
    return os.path.join(folder, name)


class ServerPassOffTest(unittest.TestCase):
    """A negative server-log age switches that pass off; the client-log pass cleans every folder
    the logs are written in (named by the profile name), by the names' own bytes, and leaves the
    log of a live session alone however old its last write."""

    def setUp(self):
        d = Daemon(server_settings={"LOG_CLIENT_ACTIVITY": 1})
        self.addCleanup(d.close)
        d.insert("ServerLogSettings", SERVER_IDENTIFIER=SERVER_ID, SERVERFILELOG_DELETION=-1,
                 CLIENTFILELOG_DELETION=LIMIT)
        d.add_account("acct", "pw", account={"PROFILE_NAME": "Shown Name"})
        d.add_account("live", "pw")
        client = os.path.join(d.home, "ClientLogs")
        self.server_old = os.path.join(d.home, "Server Logs", "old.log")
        self.profile_day = os.path.join(client, "Shown Name", "January 01 2026 [Thursday]")
        self.profile_old = os.path.join(self.profile_day, "10.00.00_127.0.0.1_1.log")
        self.raw_old = os.path.join(os.fsencode(client), b"Shown Name", b"\xff.log")
        self.raw_recent = os.path.join(os.fsencode(client), b"Shown Name", "\ufffd.log".encode())
        make_file(self.server_old, 30)
        make_file(self.profile_old, 30)
        age(self.profile_day, 30)
        make_file(self.raw_old, 30)
        make_file(self.raw_recent, 0)
        d.start()
        self.d = d

    def test_server_logs_stay_and_client_logs_are_cleaned_where_written(self):
        d = self.d
        ftp = d.ftp()
        self.addCleanup(ftp.close)
        ftp.login("live", "pw")
        [live] = d.wait_for(lambda: [os.path.join(d.home, "ClientLogs", p) for p in d.client_logs()
                                     if p.startswith("live" + os.sep)], what="the live session's log")
        age(live, 30)
        today = current_server_log(d)
        # The emptied folder is removed last: its report ends the run.
        d.wait_for(lambda: any(self.profile_day + '"' in m for m in events(d)), timeout=120,
                   what="the end of the first maintenance run")
        self.assertTrue(os.path.exists(self.server_old))
        self.assertTrue(os.path.exists(today))
        self.assertFalse(os.path.exists(self.profile_old))
        self.assertFalse(os.path.exists(self.raw_old))
        self.assertTrue(os.path.exists(self.raw_recent))
        self.assertTrue(os.path.exists(live), "the log of a live session was deleted")
        self.assertFalse(any("Server log maintenance" in m for m in events(d)), events(d))


class ClientPassOffTest(unittest.TestCase):
    """A negative client-log age switches that pass off; the server log being written is never
    deleted, however old its last write."""

    def setUp(self):
        d = Daemon()
        self.addCleanup(d.close)
        d.insert("ServerLogSettings", SERVER_IDENTIFIER=SERVER_ID, SERVERFILELOG_DELETION=LIMIT,
                 CLIENTFILELOG_DELETION=-1)
        day = os.path.join(d.home, "ClientLogs", "demo", "January 01 2026 [Thursday]")
        self.server_old = os.path.join(d.home, "Server Logs", "old.log")
        self.client_logs = [os.path.join(day, "old.log"), os.path.join(d.home, "ClientLogs", "demo", "today.log")]
        make_file(self.server_old, 30)
        make_file(self.client_logs[0], 30)
        make_file(self.client_logs[1], 0)
        age(day, 30)
        d.start()
        self.d = d

    def test_client_logs_stay_and_the_current_server_log_too(self):
        d = self.d
        today = current_server_log(d)
        age(today, 30)
        d.wait_for(lambda: any(self.server_old + '"' in m for m in events(d)), timeout=120,
                   what="the server-log pass")
        # The run is over once the service has stopped: the client-log pass follows in the same run.
        d.stop()
        self.assertFalse(os.path.exists(self.server_old))
        self.assertTrue(os.path.exists(today), "the server log being written was deleted")
        for path in self.client_logs:
            self.assertTrue(os.path.exists(path), path)
        self.assertEqual([m for m in events(d) if "Client log maintenance" in m], [])


if __name__ == "__main__":
    unittest.main()
