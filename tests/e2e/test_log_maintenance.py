"""Log maintenance against the real daemon: the maintenance timer's first run deletes exactly the
server-log and client-log ".log" files older than the configured days (ages set with touch -d),
removes client-log folders it has emptied, reports each deletion and each failure as event 121,
and touches nothing outside the log folders (an account name that climbs out, a link that points
out)."""
import os
import subprocess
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


if __name__ == "__main__":
    unittest.main()
