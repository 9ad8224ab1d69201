"""The command mailbox against the real daemon, driven by the orvik-mailbox writer tool: closing
the site refuses new ftplib connections with the site-closed reply and opening it admits them
again (without storing the state), a kick by connection number reaches the client as the
operator's disconnect, malformed or unknown requests get an empty reply, a writer killed while
it holds the mailbox mutex does not block the next one, a writer killed while it waits for its
reply leaves every later writer its own answer, and the objects are private to owner and
group."""
import ftplib
import os
import re
import signal
import stat
import struct
import subprocess
import unittest

import mailbox_tool
from ftpd import Daemon
from mailbox_tool import TOOL

BLOCK = "60A4005A-A8DD-4e83-98B6-0DC77E64AC09"
MUTEX = "99339FCD-D67F-4eb4-9CEF-E863DCA3C934"
MAILBOX_OBJECTS = [BLOCK, MUTEX, "CEF2A2D1-4FFA-44bc-BAA8-0D9AF9B1B644",
                   "52F54881-EBB2-4138-AF3C-40296690D135"]


class MailboxTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.d = Daemon.prepared(lambda d: d.add_account("demo", "demo"))

    @classmethod
    def tearDownClass(cls):
        cls.d.close()

    def send(self, *args):
        return mailbox_tool.send(self.d.env, *args)

    def session_id(self, ftp):
        port = ftp.sock.getsockname()[1]
        pattern = re.compile(r"\[sid=(\d+)\] Connected to 127\.0\.0\.1 on port %d\." % port)
        return int(self.d.wait_for(lambda: (pattern.search(self.d.log_text()) or [None, None])[1],
                                   what="the session's connection line"))

    def test_close_refuses_new_connections_and_open_admits_them(self):
        self.addCleanup(self.send, 1)
        self.assertEqual(self.send(2), (0, "true"))
        with self.assertRaises(ftplib.error_temp) as refused:
            self.d.ftp()
        self.assertEqual(str(refused.exception), "421 Service not available, closing control connection.")
        self.assertIn("External command received to close site", self.d.log_text())
        # The mailbox changes the state in memory only.
        self.assertIn(self.d.sql("SELECT SITE_SERVER_STATE FROM SERVERSETTINGS")[0][0], (0, None))
        # A reason changes nothing either.
        self.assertEqual(self.send(2, "r:maintenance"), (0, "true"))
        self.assertEqual(self.send(1), (0, "true"))
        self.assertIn("External command received to open site", self.d.log_text())
        ftp = self.d.ftp()
        self.addCleanup(ftp.close)
        self.assertTrue(ftp.login("demo", "demo").startswith("230"))

    def test_kick_by_connection_number_disconnects_the_client(self):
        ftp = self.d.ftp(timeout=30)
        self.addCleanup(ftp.close)
        ftp.login("demo", "demo")
        sid = self.session_id(ftp)
        # Without the ban flag the request is malformed and kicks nobody; a number nobody has finds
        # nobody.
        self.assertEqual(self.send(6, "i:%d" % sid), (1, "empty"))
        self.assertEqual(self.send(6, "i:%d" % (sid + 100000), "b:false"), (1, "false"))
        self.assertTrue(ftp.voidcmd("NOOP").startswith("200"))
        self.assertEqual(self.send(6, "i:%d" % sid, "b:false"), (0, "true"))
        self.assertEqual(ftp.getline(), "221 Operator Initiated Disconnect. Goodbye")
        self.assertEqual(ftp.sock.recv(1), b"")

    def test_kicks_by_address_and_by_account_disconnect_the_client(self):
        for code, who in ((7, "s:127.0.0.1"), (8, "s:demo")):
            with self.subTest(code=code):
                ftp = self.d.ftp(timeout=30)
                self.addCleanup(ftp.close)
                ftp.login("demo", "demo")
                self.assertEqual(self.send(code, who, "b:false"), (0, "true"))
                self.assertEqual(ftp.getline(), "221 Operator Initiated Disconnect. Goodbye")
        # Nobody by that name; no ban on that address to lift.
        self.assertEqual(self.send(8, "s:nobody", "b:false"), (1, "false"))
        self.assertEqual(self.send(10, "s:192.0.2.1"), (1, "false"))

    def test_off_line_closes_the_listeners_and_on_line_opens_them(self):
        self.addCleanup(self.send, 5)
        self.assertEqual(self.send(4), (0, "true"))
        with self.assertRaises(ConnectionRefusedError):
            self.d.connect().close()
        self.assertEqual(self.send(5), (0, "true"))
        ftp = self.d.ftp()
        self.addCleanup(ftp.close)
        self.assertTrue(ftp.login("demo", "demo").startswith("230"))

    def test_unknown_codes_get_an_empty_reply(self):
        for code in (0, 9, 11):
            with self.subTest(code=code):
                self.assertEqual(self.send(code), (1, "empty"))

    def test_a_writer_killed_holding_the_mutex_does_not_block_the_next(self):
        holder = subprocess.Popen([TOOL, "--hold"], env=self.d.env, stdout=subprocess.PIPE, text=True)
        try:
            self.assertEqual(holder.stdout.readline().strip(), "held")
        finally:
            holder.send_signal(signal.SIGKILL)
            holder.wait(timeout=30)
            holder.stdout.close()
        self.addCleanup(self.send, 1)
        self.assertEqual(self.send(2), (0, "true"))
        with self.assertRaises(ftplib.error_temp):
            self.d.ftp()
        self.assertEqual(self.send(1), (0, "true"))

    def request_sequence(self):
        with open("/dev/shm/%s.%s" % (self.d.env["ORVIK_IPC_NAMESPACE"], BLOCK), "rb") as f:
            f.seek(0x0854)
            return struct.unpack("<I", f.read(4))[0]

    def test_a_writer_killed_while_it_waits_leaves_later_writers_their_own_answers(self):
        closes = self.d.log_text().count("External command received to close site")
        before = self.request_sequence()
        # The service cannot answer while it is stopped: the writer writes its request and waits.
        os.kill(self.d.pid, signal.SIGSTOP)
        try:
            waiting = subprocess.Popen([TOOL, "2"], env=self.d.env, stdout=subprocess.DEVNULL,
                                       stderr=subprocess.DEVNULL)
            self.d.wait_for(lambda: self.request_sequence() != before, what="the writer's request")
            waiting.kill()
            waiting.wait(timeout=30)
        finally:
            os.kill(self.d.pid, signal.SIGCONT)
        # The dead writer's request is served; its reply is left for nobody.
        self.d.wait_for(lambda: self.d.log_text().count("External command received to close site") > closes,
                        what="the dead writer's request served")
        self.addCleanup(self.send, 1)
        for _ in range(3):
            self.assertEqual(self.send(1), (0, "true"))
            self.assertEqual(self.send(6, "i:999999", "b:false"), (1, "false"))
            self.assertEqual(self.send(11), (1, "empty"))
        ftp = self.d.ftp()
        self.addCleanup(ftp.close)
        self.assertTrue(ftp.login("demo", "demo").startswith("230"))

    def test_the_mailbox_objects_are_private_to_owner_and_group(self):
        prefix = self.d.env["ORVIK_IPC_NAMESPACE"] + "."
        for name in MAILBOX_OBJECTS:
            with self.subTest(name=name):
                mode = os.stat("/dev/shm/" + prefix + name).st_mode
                self.assertEqual(stat.S_IMODE(mode), 0o660)


if __name__ == "__main__":
    unittest.main()
