"""The statistics feed against the real daemon: a stand-in automation server, registered as the
service "Bowsprit" with the server class, records every call it gets. One python3 ftplib session
arrives as its calls in order, its password never among them; while the stand-in is stopped
nothing reaches it, and what was dropped meanwhile never arrives later."""
import ftplib
import io
import os
import subprocess
import time
import unittest

from ftpd import BUILD, Daemon

RECORDER = os.path.join(BUILD, "halyard", "stats-feed-recorder")
ORVIK_SERVICE = os.path.join(BUILD, "halyard", "orvik-service")
PASSWORD = "feed-secret-77"
CONTENT = b"0123456789" * 300


class Recorder:
    """The stand-in automation server of one daemon's state folder."""

    def __init__(self, d):
        self.d = d
        self.log = os.path.join(d.home, "feed-calls.log")
        r = subprocess.run([RECORDER, "register"], env=d.env, capture_output=True, text=True, timeout=60)
        if r.returncode != 0:
            raise RuntimeError("registration failed: " + r.stderr)

    def service(self, *args):
        return subprocess.run([ORVIK_SERVICE, *args, "Bowsprit"], env=self.d.env, capture_output=True, text=True,
                              timeout=90)

    def state(self):
        for line in self.service("query").stdout.splitlines():
            if line.startswith("STATE:"):
                return line.split()[2]
        return ""

    def wait_state(self, wanted):
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            if self.state() == wanted:
                return
            time.sleep(0.05)
        raise AssertionError("the stand-in never reached %s" % wanted)

    def start(self):
        self.service("start")
        self.wait_state("RUNNING")

    def stop(self):
        if self.state() not in ("", "STOPPED"):
            self.service("stop")
            self.wait_state("STOPPED")

    def calls(self):
        """Each call as (member, [(VT, text), ...])."""
        try:
            with open(self.log, encoding="utf-8") as f:
                lines = f.read().splitlines()
        except FileNotFoundError:
            return []
        out = []
        for line in lines:
            name, *args = line.split("\t")
            out.append((name, [tuple(a.split(":", 1)) for a in args]))
        return out

    def wait_for(self, predicate, what):
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            calls = self.calls()
            if predicate(calls):
                return calls
            time.sleep(0.05)
        self.fail_with = self.calls()
        raise AssertionError("never saw %s in %r" % (what, self.fail_with))


VT_I4, VT_DATE, VT_BSTR = "3", "7", "8"


def session_ids(calls):
    return [args[0][1] for name, args in calls if name == "AddClient"]


def ended(calls, sid):
    return ("DelClient", [(VT_I4, sid)]) in calls


class StatsFeedTest(unittest.TestCase):
    def setUp(self):
        self.d = Daemon()
        self.addCleanup(self.d.close)
        account = self.d.add_account("feeder", PASSWORD)
        os.makedirs(os.path.join(account["home"], "sub"))
        with open(os.path.join(account["home"], "sub", "data.bin"), "wb") as f:
            f.write(CONTENT)
        self.recorder = Recorder(self.d)
        self.addCleanup(self.recorder.stop)

    def session(self):
        ftp = self.d.ftp()
        try:
            ftp.login("feeder", PASSWORD)
            ftp.cwd("/sub")
            got = io.BytesIO()
            ftp.retrbinary("RETR data.bin", got.write)
            self.assertEqual(got.getvalue(), CONTENT)
            ftp.quit()
        finally:
            ftp.close()

    def test_one_session_arrives_in_order_without_its_password(self):
        self.recorder.start()
        self.d.start()
        # The server's start resets the automation server's table first.
        first = self.recorder.wait_for(lambda c: c, "the first call")
        self.assertEqual(first[0], ("Reset", []))
        self.session()
        calls = self.recorder.wait_for(lambda c: session_ids(c) and ended(c, session_ids(c)[0]), "the session end")
        sid = session_ids(calls)[0]
        mine = [(name, args) for name, args in calls if args and args[0] == (VT_I4, sid)]
        # Lines of the connection before its login come first; the client starts with its login.
        mine = mine[[name for name, _ in mine].index("AddClient"):]
        names = [name for name, _ in mine]
        self.assertEqual(names[-1], "DelClient")
        add = mine[0][1]
        self.assertEqual(add[1:5], [(VT_BSTR, "feeder"), (VT_BSTR, ""), (VT_BSTR, "127.0.0.1"),
                                    (VT_BSTR, "127.0.0.1")])
        self.assertEqual(add[5][0], VT_DATE)
        # The session's changes come in the order they happened.
        expected = [
            ("SetClientActivity", [(VT_I4, sid), (VT_BSTR, "Logged In")]),
            ("SetClientFolder", [(VT_I4, sid), (VT_BSTR, "/")]),
            ("SetClientFolder", [(VT_I4, sid), (VT_BSTR, "/sub")]),
            ("SetClientTransferStats", None),
            ("AddClientDownloadHistory", None),
            ("DelClient", [(VT_I4, sid)]),
        ]
        at = 0
        for name, args in mine:
            want_name, want_args = expected[at]
            if name == want_name and (want_args is None or args == want_args):
                at += 1
                if at == len(expected):
                    break
        self.assertEqual(at, len(expected), "calls out of order: %r" % mine)
        stats = next(args for name, args in mine if name == "SetClientTransferStats")
        # KB downloaded, KB uploaded, files downloaded, files uploaded, then the two peak rates.
        self.assertEqual([vt for vt, _ in stats], [VT_I4] * 7)
        self.assertEqual([int(v) for _, v in stats[1:5]], [len(CONTENT) // 1024, 0, 1, 0])
        history = next(args for name, args in mine if name == "AddClientDownloadHistory")
        self.assertTrue(history[1][1].endswith("data.bin"), history)
        self.assertIn("AddClientLog", names)
        self.assertFalse([c for c in calls if any(PASSWORD in v for _, v in c[1])], "the password was sent")

    def test_nothing_arrives_while_the_automation_server_is_stopped(self):
        self.d.start()
        self.session()
        # The server log shows the session's end once the session has queued it; nothing of it
        # may reach a stand-in that was not running meanwhile.
        self.d.wait_for(lambda: "(User Quit)" in self.d.log_text(), what="the session's end in the server log")
        self.recorder.start()
        ftp = self.d.ftp()
        try:
            ftp.login("feeder", PASSWORD)
            calls = self.recorder.wait_for(lambda c: session_ids(c), "the second session")
            ftp.quit()
        finally:
            ftp.close()
        calls = self.recorder.wait_for(lambda c: ended(c, session_ids(c)[0]), "the second session's end")
        self.assertEqual(len(session_ids(calls)), 1)
        sid = session_ids(calls)[0]
        others = [c for c in calls if c[1] and c[1][0][0] == VT_I4 and c[1][0][1] != sid]
        self.assertEqual(others, [])

    def test_a_ban_and_its_expiry_reach_the_global_list(self):
        self.d.set_server(BAN_LOGIN_FAILURES=1, MAX_LOGIN_FAILURES=2, BAN_INTERVAL=1, BAN_HAMMERING_IPS=0)
        self.recorder.start()
        self.d.start()
        for _ in range(2):
            ftp = self.d.ftp()
            try:
                with self.assertRaises(ftplib.error_perm):
                    ftp.login("feeder", "wrong")
            finally:
                ftp.close()
        added = ("Internal_AddIPBan", [(VT_BSTR, "global"), (VT_BSTR, "127.0.0.1")])
        removed = ("Internal_RemoveIPBan", [(VT_BSTR, "global"), (VT_BSTR, "127.0.0.1")])
        # The expiry pass lifts the ban once it is older than the interval.
        calls = self.recorder.wait_for(lambda c: removed in c, "the ban lifted")
        self.assertLess(calls.index(added), calls.index(removed))
        self.assertEqual([c for c in calls if c[0].startswith("Internal_")], [added, removed])


if __name__ == "__main__":
    unittest.main()
