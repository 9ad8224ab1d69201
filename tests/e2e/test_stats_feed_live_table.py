"""The automation server's live client table, server log and IP bans, fed through bowsprit-call
as the FTP service feeds them: log-line events for every subscriber in call order (one that went
away skipped), the bounded logs, the shared client object, the bans, the feed members refused
to another user; then the real FTP service feeding the real automation server."""
import ftplib
import json
import os
import re
import subprocess
import time
import unittest

from bowsprit_host import CALL, BowspritHost, Session
from ftpd import Daemon

EVENT = re.compile(r"^event s OnServerLogEntry 1 \| VT_BSTR (.*)$")


class Subscriber(Session):
    """A bowsprit-call process subscribed to the server object's events."""

    def __init__(self, env):
        super().__init__(env)
        self.events = []
        assert self.run("create s Bowsprit.Server").startswith("0x00000000")
        assert self.run("advise s") == "0x00000000 - -"

    def run(self, line):
        """One command: answers its result line, keeping the event lines that came before it."""
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()
        while True:
            out = self.proc.stdout.readline()
            assert out, "bowsprit-call ended"
            out = out.rstrip("\n")
            m = EVENT.match(out)
            if not m:
                return out
            self.events.append(m.group(1))

    def kill(self):
        """Goes away without unsubscribing."""
        self.proc.kill()
        self.proc.wait()


class LiveTableTest(unittest.TestCase):
    def setUp(self):
        self.host = BowspritHost()
        self.addCleanup(self.host.close)

    def calls(self, script, env=None):
        """The script's results as JSON objects, one per command."""
        r = subprocess.run([CALL, "--json"], input="create s Bowsprit.Server\n" + script, env=env or self.host.env,
                           capture_output=True, text=True, timeout=180)
        self.assertEqual(r.returncode, 0, r.stderr)
        out = [json.loads(line) for line in r.stdout.splitlines()]
        self.assertEqual(out[0]["hr"], "0x00000000")
        return out[1:]

    def values(self, script):
        results = self.calls(script)
        for r in results:
            self.assertIn(r["hr"], ("0x00000000", "0x00000001"), script)
        return [r.get("value") for r in results]

    def test_subscribers_get_every_line_in_call_order_and_a_gone_one_is_skipped(self):
        subscribers = [Subscriber(self.host.env) for _ in range(3)]
        for s in subscribers:
            self.addCleanup(s.close)
        subscribers[2].kill()
        lines = ["line %d" % i for i in range(1, 202)]
        self.values("".join('call s AddServerLog "%s"\n' % line for line in lines))
        for s in subscribers[:2]:
            self.assertTrue(s.run("call s GetServerLogs").startswith("0x00000000 VT_ARRAY|VT_VARIANT"))
            self.assertEqual(s.events, lines)
        # 201 lines keep 101: the cut at the 201st removes the oldest 100.
        [logs] = self.values("call s GetServerLogs\n")
        self.assertEqual([e["value"] for e in logs], lines[100:])

    def test_client_table_logs_histories_and_the_shared_client_object(self):
        script = ('call s AddClient 5 "five" "" "127.0.0.1" "127.0.0.5" date:45000.25\n'
                  'call s AddClient 7 "seven" "" "127.0.0.1" "127.0.0.7" date:45001.5\n'
                  'call s SetClientActivity 7 "Downloading"\n'
                  'call s SetClientFolder 7 "/pub"\n'
                  'call s SetClientTransferStats 7 11 12 13 14 15 16\n'
                  'call s SetClientTransferStats 9 1 1 1 1 1 1\n')
        script += "".join('call s AddClientLog 7 "log %d"\n' % i for i in range(1, 251))
        script += "".join('call s AddClientDownloadHistory 7 "/pub/f%d"\n' % i for i in range(1, 1001))
        self.values(script)
        results = self.calls("get s ClientIDs\ncall s GetClientIDList\nget s ClientActivity 7\n"
                             "get s ClientUsername 7\nget s ClientCurrentFolder 7\nget s ClientKBDownloaded 7\n"
                             "get s ClientPeakUploadSpeed 7\nget s ClientLoginDate 7\nget s ClientDownloadList 7\n"
                             "get s ClientKBDownloaded 9\nget s ClientUsername 9\n"
                             "get s GetClient 5 => a\nget s GetClient 7 => b\nget a Profilename\nget b Profilename\n"
                             "get a ClientID\ncall a GetClientLogs\nget a FilesUploaded\n"
                             "get s GetClient 9\ncall s GetClientObject 9\n")
        got = [(r["hr"], r.get("value")) for r in results]
        ok = "0x00000000"
        self.assertEqual(got[0], (ok, "5\r\n7\r\n"))
        self.assertEqual(got[1], (ok, [{"vt": 3, "value": 5}, {"vt": 3, "value": 7}]))
        self.assertEqual(got[2:8], [(ok, "Downloading"), (ok, "seven"), (ok, "/pub"), (ok, 11), (ok, 16),
                                    (ok, 45001.5)])
        self.assertEqual(got[8], (ok, "".join("/pub/f%d\r\n" % i for i in range(1, 1001))))
        self.assertEqual(got[9:11], [("0x00000001", 0), ("0x00000001", "")])
        # One client object for the process: the second hand-out re-points the first reference.
        self.assertEqual(got[11][0], ok)
        self.assertEqual(got[13:16], [(ok, "seven"), (ok, "seven"), (ok, 7)])
        self.assertEqual(got[16][0], ok)
        self.assertEqual([e["value"] for e in got[16][1]], ["log %d" % i for i in range(101, 251)])
        self.assertEqual(got[17], (ok, 14))
        self.assertEqual(got[18:20], [("0x00000001", None), (ok, None)])

    def test_bans_stay_unique_in_order_and_outlive_a_reset(self):
        self.values('call s AddClient 1 "u" "" "a" "b" date:1\n'
                    'call s AddServerLog "kept until the reset"\n'
                    'call s Internal_AddIPBan "global" "10.0.0.1"\n'
                    'call s Internal_AddIPBan "other" "10.0.0.1"\n'
                    'call s Internal_AddIPBan "" "10.0.0.01"\n'
                    'call s Internal_AddIPBan "global" "::1"\n'
                    'call s Internal_AddIPBan "global" "192.0.2.9"\n'
                    'call s Internal_RemoveIPBan "any" "::1"\n'
                    'call s Internal_RemoveIPBan "any" "203.0.113.1"\n'
                    'call s Reset\n')
        bans, ids, logs = self.values("call s GetIPBanList\nget s ClientIDs\ncall s GetServerLogs\n")
        self.assertEqual([b["value"] for b in bans], ["10.0.0.1", "10.0.0.01", "192.0.2.9"])
        self.assertEqual((ids, logs), ("", []))

    def test_feed_members_are_refused_to_another_user(self):
        # Another user admitted to the socket: in the socket folder's group, the folders open.
        com = os.path.join(self.host.state, "com")
        self.values("get s ClientIDs\n")
        for dirpath, _, files in os.walk(self.host.dir):
            os.chmod(dirpath, os.stat(dirpath).st_mode | 0o055)
        for dirpath, _, files in os.walk(os.path.join(self.host.state, "registry")):
            for f in files:
                os.chmod(os.path.join(dirpath, f), 0o644)
        group = os.stat(com).st_gid
        as_nobody = ["setpriv", "--reuid=nobody", "--regid=nogroup", "--groups=%d" % group, CALL, "--json"]
        script = ('create s {BA637BA2-B00A-461C-B312-CE060053DFD9}\ncall s AddServerLog "forged"\n'
                  'call s AddClient 3 "forged" "" "a" "b" date:1\ncall s Internal_AddIPBan "global" "10.9.9.9"\n'
                  'call s Reset\ncall s GetServerLogs\n')
        r = subprocess.run(as_nobody, input=script, env=self.host.env, capture_output=True, text=True, timeout=120)
        self.assertEqual(r.returncode, 0, r.stderr + r.stdout)
        hrs = [json.loads(line)["hr"] for line in r.stdout.splitlines()]
        self.assertEqual(hrs, ["0x00000000"] + ["0x80070005"] * 4 + ["0x00000000"])
        ids, bans, logs = self.values("get s ClientIDs\ncall s GetIPBanList\ncall s GetServerLogs\n")
        self.assertEqual((ids, bans, logs), ("", [], []))


class RealFeedTest(unittest.TestCase):
    """The real FTP service feeds the real automation server of its own state folder."""

    def setUp(self):
        self.d = Daemon()
        self.addCleanup(self.d.close)
        self.d.add_account("alpha", "alpha-pw")
        self.d.add_account("beta", "beta-pw")
        os.makedirs(os.path.join(self.d.dir, "homes", "beta", "pub"))
        self.host = BowspritHost(home=self.d.home, state=self.d.state)
        self.addCleanup(self.host.close)

    def table(self):
        """{client number: (user, activity, folder)} as the automation server shows it."""
        script = "create s Bowsprit.Server\nget s ClientIDs\n"
        r = subprocess.run([CALL, "--json"], input=script, env=self.host.env, capture_output=True, text=True,
                           timeout=120)
        ids = [int(i) for i in json.loads(r.stdout.splitlines()[1])["value"].split()]
        script = "create s Bowsprit.Server\n" + "".join(
            "get s ClientUsername %d\nget s ClientActivity %d\nget s ClientCurrentFolder %d\n" % (i, i, i) for i in ids)
        r = subprocess.run([CALL, "--json"], input=script, env=self.host.env, capture_output=True, text=True,
                           timeout=120)
        values = [json.loads(line).get("value") for line in r.stdout.splitlines()[1:]]
        return {i: tuple(values[3 * n:3 * n + 3]) for n, i in enumerate(ids)}

    def wait_table(self, predicate, what):
        deadline = time.monotonic() + 60
        table = {}
        while time.monotonic() < deadline:
            table = self.table()
            if predicate(table):
                return table
            time.sleep(0.1)
        self.fail("never saw %s in %r" % (what, table))

    def test_sessions_appear_with_their_activity_and_go_when_they_end(self):
        # The automation server runs (its first activation starts the service) before the FTP service.
        self.assertEqual(self.table(), {})
        self.d.start()
        a = self.d.ftp()
        b = self.d.ftp()
        try:
            a.login("alpha", "alpha-pw")
            b.login("beta", "beta-pw")
            b.cwd("/pub")
            table = self.wait_table(lambda t: sorted(v[0] for v in t.values()) == ["alpha", "beta"] and
                                    ("beta", "Browsing", "/pub") in t.values(), "both sessions")
            self.assertIn(("alpha", "Logged In", "/"), table.values())
            a.quit()
            self.wait_table(lambda t: [v[0] for v in t.values()] == ["beta"], "alpha's end")
        finally:
            a.close()
            b.close()
        self.wait_table(lambda t: t == {}, "an empty table")


if __name__ == "__main__":
    unittest.main()
