"""The server object against the real FTP service, through bowsprit-call: its live figures follow
ftplib sessions, KickID disconnects one of them, CloseSite refuses new connections with the
site-closed reply until OpenSite, CloseServer and OpenServer take the listeners down and up, the
server object and orvik-mailbox take turns on the one mailbox, and ReloadServerSettings, which
the service does not serve, answers false at once."""
import ftplib
import re
import time
import unittest

import mailbox_tool
from bowsprit_host import BowspritHost
from ftpd import HALYARD, Daemon

TRUE = "0x00000000 VT_BOOL -1"
FALSE = "0x00000000 VT_BOOL 0"


class ServerAgainstHalyardTest(unittest.TestCase):
    def setUp(self):
        self.d = Daemon.prepared(lambda d: d.add_account("demo", "demo"))
        self.addCleanup(self.d.close)
        self.host = BowspritHost(home=self.d.home, state=self.d.state,
                                 env={"ORVIK_IPC_NAMESPACE": self.d.env["ORVIK_IPC_NAMESPACE"],
                                      "ORVIK_DOCUMENTS": self.d.env["ORVIK_DOCUMENTS"]})
        self.addCleanup(self.host.close)
        self.s = self.host.session()
        self.addCleanup(self.s.close)
        self.assertEqual(self.s("create s Bowsprit.Server"), "0x00000000 VT_DISPATCH object")

    def figure_becomes(self, prop, line):
        self.d.wait_for(lambda: self.s("get s " + prop) == line, what="%s to read %s" % (prop, line))

    def login(self):
        ftp = self.d.ftp(timeout=30)
        self.addCleanup(ftp.close)
        self.assertTrue(ftp.login("demo", "demo").startswith("230"))
        return ftp

    def session_id(self, ftp):
        port = ftp.sock.getsockname()[1]
        pattern = re.compile(r"\[sid=(\d+)\] Connected to 127\.0\.0\.1 on port %d\." % port)
        return int(self.d.wait_for(lambda: (pattern.search(self.d.log_text()) or [None, None])[1],
                                   what="the session's connection line"))

    def test_figures_follow_sessions_and_a_kick_ends_one(self):
        self.figure_becomes("IsOnline", "0x00000000 VT_BOOL -1")
        self.figure_becomes("IsSiteOpen", "0x00000000 VT_BOOL -1")
        first, second = self.login(), self.login()
        self.figure_becomes("ConnectedUsers", "0x00000000 VT_I4 2")
        self.assertEqual(self.s("call s KickID %d bool:0" % self.session_id(first)), TRUE)
        self.assertEqual(first.getline(), "221 Operator Initiated Disconnect. Goodbye")
        self.assertTrue(second.voidcmd("NOOP").startswith("200"))
        self.figure_becomes("ConnectedUsers", "0x00000000 VT_I4 1")

    def test_site_and_server_closed_and_opened(self):
        self.assertEqual(self.s('call s CloseSite "maintenance"'), TRUE)
        self.addCleanup(self.s, "call s OpenSite")
        with self.assertRaises(ftplib.error_temp) as refused:
            self.d.ftp()
        self.assertEqual(str(refused.exception), "421 Service not available, closing control connection.")
        self.figure_becomes("IsSiteOpen", "0x00000000 VT_BOOL 0")
        self.assertEqual(self.s("call s OpenSite"), TRUE)
        self.login()
        self.figure_becomes("IsSiteOpen", "0x00000000 VT_BOOL -1")

        self.assertEqual(self.s("call s CloseServer"), TRUE)
        self.addCleanup(self.s, "call s OpenServer")
        self.figure_becomes("IsOnline", "0x00000000 VT_BOOL 0")
        with self.assertRaises(ConnectionRefusedError):
            self.d.connect().close()
        self.assertEqual(self.s("call s OpenServer"), TRUE)
        self.figure_becomes("IsOnline", "0x00000000 VT_BOOL -1")
        self.login()

    def test_the_tool_and_the_server_object_take_turns_on_one_mailbox(self):
        self.addCleanup(self.s, "call s OpenSite")
        self.assertEqual(mailbox_tool.send(self.d.env, 2), (0, "true"))
        self.figure_becomes("IsSiteOpen", FALSE)
        self.assertEqual(self.s("call s OpenSite"), TRUE)
        self.figure_becomes("IsSiteOpen", TRUE)
        self.assertEqual(mailbox_tool.send(self.d.env, 6, "i:999999", "b:false"), (1, "false"))
        self.assertEqual(self.s('call s KickUser "nobody" bool:0'), FALSE)
        # The service leaves the settings reload's reply empty: false, long before the minute that
        # an unanswered request waits.
        began = time.monotonic()
        self.assertEqual(self.s("call s ReloadServerSettings"), FALSE)
        self.assertLess(time.monotonic() - began, 30)
        self.assertEqual(mailbox_tool.send(self.d.env, 1), (0, "true"))


class ServiceOfHalyardTest(unittest.TestCase):
    """The FTP service registered as "VIVIZ-RELEASE" and started by the server object."""

    def setUp(self):
        self.d = Daemon()
        self.addCleanup(self.d.close)
        self.d.add_account("demo", "demo")
        self.host = BowspritHost(home=self.d.home, state=self.d.state,
                                 env={"ORVIK_IPC_NAMESPACE": self.d.env["ORVIK_IPC_NAMESPACE"],
                                      "ORVIK_DOCUMENTS": self.d.env["ORVIK_DOCUMENTS"]})
        self.addCleanup(self.host.close)
        r = self.host.service("create", "VIVIZ-RELEASE", "Orvik FTP Service", HALYARD)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.addCleanup(self.stop_service)
        self.s = self.host.session()
        self.addCleanup(self.s.close)
        self.assertEqual(self.s("create s Bowsprit.Server"), "0x00000000 VT_DISPATCH object")

    def stop_service(self):
        self.host.service("stop", "VIVIZ-RELEASE")
        self.d.wait_for(lambda: "STOPPED" in self.host.service("query", "VIVIZ-RELEASE").stdout, timeout=120,
                        what="the service to stop")

    def test_start_and_stop(self):
        self.assertEqual(self.s("get s ServiceStatus"), "0x00000000 VT_I4 1")
        self.assertEqual(self.s("call s StartServiceW"), "0x00000000 - -")
        self.assertEqual(self.s("get s ServiceStatus"), "0x00000000 VT_I4 4")
        self.d.wait_for(lambda: self.s("get s IsOnline") == "0x00000000 VT_BOOL -1", timeout=120,
                        what="the service to listen")
        ftp = self.d.ftp(timeout=30)
        self.addCleanup(ftp.close)
        self.assertTrue(ftp.login("demo", "demo").startswith("230"))
        self.assertEqual(self.s("call s StopService"), "0x00000000 - -")
        self.d.wait_for(lambda: self.s("get s ServiceStatus") == "0x00000000 VT_I4 1", timeout=120,
                        what="the service to stop")


if __name__ == "__main__":
    unittest.main()
