"""The administration link against the real daemon: an administrator logs in, watches sessions
and transfers of python3 ftplib clients, kicks a session, is refused as a second administrator;
bad input of every kind ends only the connection that sent it."""
import base64
import hashlib
import io
import json
import os
import re
import shutil
import socket
import subprocess
import time
import unittest
import zlib

from admin_link import (ACTION_REFRESH_ACCOUNTS, COMMAND_DISCONNECT, AdminLink, PeerNamespace, admin_config,
                        blocks_until, control_block, logins_script)
from ftpd import Daemon, reserve_port

REFUSAL = "Login as Administrator failed. An existing administrator is already logged in"
SUCCEEDED = "Login as Administrator succeeded"


def stored_credential(password, iterations=1000):
    """A credential in the server's stored form, made here independently of the server."""
    salt = os.urandom(16)
    digest = hashlib.pbkdf2_hmac("sha256", password.encode("utf-8"), salt, iterations, 32)
    b64 = lambda b: base64.b64encode(b).decode("ascii").rstrip("=")
    return "PBKDF2-SHA256$%d$%s$%s" % (iterations, b64(salt), b64(digest))


def rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


class AdminDaemon:
    """A daemon whose administration listener is on a port of its own (held until the end)."""

    def __init__(self, test, login_timeout=None, server_settings=None, prepare=None):
        # A listener on every interface needs a port that is free on every address: one free on
        # loopback alone may be the local port of a connection from another address.
        every = (server_settings or {}).get("ADMIN_INTERFACE", None) == ""
        reservation = reserve_port("0.0.0.0" if every else "127.0.0.1")
        test.addCleanup(reservation.close)
        self.port = reservation.getsockname()[1]

        def setup(d):
            d.add_account("demo", "pw")
            with open(os.path.join(d.dir, "homes", "demo", "data.bin"), "wb") as f:
                f.write(b"z" * 5000)
            if prepare:
                prepare(d)

        self.d = Daemon.prepared(setup, config_extra=admin_config(self.port, login_timeout),
                                 server_settings=server_settings)
        test.addCleanup(self.d.close)

    def link(self, host="127.0.0.1"):
        return AdminLink.connect(host, self.port)


class Watching(unittest.TestCase):
    def setUp(self):
        self.a = AdminDaemon(self)
        self.link = self.a.link()
        self.addCleanup(self.link.close)
        self.assertEqual(self.link.login(""), (1, SUCCEEDED))
        self.link.subscribe(7)

    def test_sessions_transfers_and_server_notices_reach_the_administrator(self):
        f = self.a.d.ftp()
        self.addCleanup(f.close)
        f.login("demo", "pw")
        f.cwd("/")
        got = io.BytesIO()
        f.retrbinary("RETR data.bin", got.write)
        f.quit()
        codes = {}

        def done(b, seen):
            if b.begin == "PMSG_BEGIN":
                codes.setdefault(b.int("PM_MESSAGECODE"), b)
            return 3 in codes and any(x.begin == "TSF_BEGIN" and x.int("TSF_MESSAGECODE") == 4 for x in seen)

        seen = blocks_until(self.link, done)
        for code in (1, 2, 3, 4, 5):
            self.assertIn(code, codes)
        sid = codes[2].int("PROTOCOL_ID")
        self.assertGreater(sid, 0)
        self.assertTrue(all(b.int("PROTOCOL_ID") == sid for b in codes.values()))
        self.assertEqual(codes[2].get("PM_REMOTE_ADDRESS"), "127.0.0.1")
        self.assertEqual(codes[4].get("PM_STATUS"), "demo")
        self.assertEqual(codes[5].get("PM_STATUS"), "/")
        lines = [b.text("PM_MESSAGE") for b in seen if b.begin == "PMSG_BEGIN" and b.int("PM_MESSAGECODE") == 1]
        self.assertTrue(any(l.startswith("USER demo") for l in lines), lines)
        transfers = [b for b in seen if b.begin == "TSF_BEGIN"]
        # The start comes first, the end last.
        self.assertEqual(transfers[0].int("TSF_MESSAGECODE", -1), 0)
        transfer = transfers[-1]
        self.assertEqual(transfer.int("TSF_MESSAGECODE"), 4)
        self.assertTrue(transfer.get("TSF_FILENAME").endswith("data.bin"))
        self.assertEqual(transfer.int("TSF_FAILURE"), 0)

        # The administrator takes the listener off-line and on again: both notices arrive.
        self.link.send_control(1)
        off = self.link.read_until(lambda b: b.int("SERVERCODE") == 0, 20, "BEGIN_SERVERMSG")
        self.assertEqual(off.get("PORT"), str(self.a.d.port))
        self.link.send_control(0)
        self.link.read_until(lambda b: b.int("SERVERCODE") == 1, 20, "BEGIN_SERVERMSG")
        self.a.d.wait_for(lambda: socket.create_connection(("127.0.0.1", self.a.d.port), 5).close() or True,
                          what="the listener back")

    def test_pong_keeps_coming_while_the_administrator_is_silent(self):
        # Nothing is sent; the service's own keep-alive arrives again and again.
        for _ in range(2):
            self.link.wait_pong(45)

    def test_watching_a_session_sends_its_state(self):
        f = self.a.d.ftp()
        self.addCleanup(f.close)
        f.login("demo", "pw")
        f.cwd("/")
        folder = self.link.read_until(lambda b: b.int("PM_MESSAGECODE") == 5, 20, "PMSG_BEGIN")
        sid = folder.int("PROTOCOL_ID")
        self.link.watch_session(sid, 7)
        state = self.link.read_until(lambda b: b.int("PROTOCOL_ID") == sid, 20, "PSTMSG_BEGIN")
        self.assertEqual(state.get("USER_NAME"), "demo")
        self.assertEqual(state.get("PSTMSG_FOLDER"), "/")
        self.assertEqual(state.get("PSTMSG_REMOTE_ADDRESS"), "127.0.0.1")

    def test_kicking_a_session_disconnects_its_client(self):
        f = self.a.d.ftp()
        self.addCleanup(f.close)
        f.login("demo", "pw")
        connected = self.link.read_until(lambda b: b.int("PM_MESSAGECODE") == 4, 20, "PMSG_BEGIN")
        self.link.protocol_command(connected.int("PROTOCOL_ID"), COMMAND_DISCONNECT)
        f.sock.settimeout(20)
        self.assertEqual(f.getline(), "221 Operator Initiated Disconnect. Goodbye")
        self.assertEqual(f.sock.recv(10), b"")
        closing = self.link.read_until(lambda b: b.int("PM_MESSAGECODE") == 3, 20, "PMSG_BEGIN")
        self.assertIn("Operater Initiated Disconnect", closing.text("PM_MESSAGE"))

    def test_a_second_administrator_is_refused_and_the_first_goes_on(self):
        with self.a.link() as second:
            text = second.read_plain(15)
        self.assertTrue(text.startswith("SRVRPT_BEGIN\r\n"), text)
        self.assertIn("SRVRPT_REPORT %s\r\n" % REFUSAL, text)
        self.assertTrue(text.endswith("SRVRPT_END\r\n"), text)
        # The first connection is not affected.
        self.link.send_text("PING\r\n")
        self.link.wait_pong(15)
        # Once it has gone, the next connection is the administrator.
        self.link.close()
        third, code, text = AdminLink.login_when_free("127.0.0.1", self.a.port)
        third.close()
        self.assertEqual((code, text), (1, SUCCEEDED))


class LoginTable(unittest.TestCase):
    """The administrator login from 127.0.0.1 (local)."""

    def start(self, credential=None):
        prepare = (lambda d: d.set_server(PASSWORD_HASH=stored_credential(credential))) if credential else None
        self.a = AdminDaemon(self, prepare=prepare)

    def stored(self):
        return self.a.d.sql("SELECT PASSWORD_HASH FROM ServerSettings WHERE SERVER_IDENTIFIER = 'UNIVERSAL'")[0][0]

    def test_local_logins(self):
        self.start()
        with self.a.link() as link:
            # No credential: a local administrator needs none, and nothing is stored.
            self.assertEqual(link.login(""), (1, SUCCEEDED))
            self.assertFalse(self.stored())
            # The first local password becomes the credential, stored as a salted hash.
            self.assertEqual(link.login("Pass1"), (1, SUCCEEDED))
            stored = self.stored()
            self.assertTrue(stored.startswith("PBKDF2-SHA256$"), stored)
            self.assertNotIn("Pass1", stored)
            self.assertEqual(link.login(""), (2, "Administrator password has been set and you are attempting to "
                                                 "login without a password.|If you have misplaced your password "
                                                 "please use Orvik Helper to Reset the admin password|Your login "
                                                 "was denied."))
            self.assertEqual(link.login("pass1"), (2, "Login as Administrator failed. Invalid Password"))
            self.assertEqual(link.login("Pass1"), (1, SUCCEEDED))
            # A password change is written before it is done.
            link.send_control(10, old_password="Pass1", password="Pass2")
            self.a.d.wait_for(lambda: self.stored() != stored, what="the changed credential")
            self.assertEqual(link.login("Pass2"), (1, SUCCEEDED))

    def test_commands_before_login_end_the_connection(self):
        self.start("Secret")
        with self.a.link() as link:
            link.send_control(ACTION_REFRESH_ACCOUNTS)
            self.assertTrue(link.wait_closed(20))
        link, code, text = AdminLink.login_when_free("127.0.0.1", self.a.port, "Secret")
        with link:
            # A stored form made elsewhere is understood; after the login commands are taken.
            self.assertEqual((code, text), (1, SUCCEEDED))
            link.send_control(ACTION_REFRESH_ACCOUNTS)
            link.send_text("PING\r\n")
            link.wait_pong(15)

    def test_repeated_failures_lock_the_login(self):
        self.start("Secret")
        with self.a.link() as link:
            for _ in range(5):
                self.assertEqual(link.login("guess")[0], 2)
            # Locked: the right password is refused too, with the same answer.
            self.assertEqual(link.login("Secret"), (2, "Login as Administrator failed. Invalid Password"))


@unittest.skipUnless(os.geteuid() == 0 and shutil.which("ip"), "network namespaces need root and ip(8)")
class RemoteLoginTable(unittest.TestCase):
    """The administrator login from a peer address that is not this machine's: a network
    namespace joined to the host by a veth pair."""

    def setUp(self):
        self.net = PeerNamespace(self)
        self.host_ip = self.net.host_ip
        # Listening on the veth address as well as on loopback.
        self.a = AdminDaemon(self, server_settings={"ADMIN_INTERFACE": ""})

    def remote_logins(self, passwords):
        """The answers to one login per password, each on its own connection from the peer."""
        r = subprocess.run(self.net.command("python3", "-c", logins_script(self.host_ip, self.a.port, passwords)),
                           check=True, timeout=300, capture_output=True, text=True)
        return [tuple(x) for x in json.loads(r.stdout)]

    def test_remote_logins(self):
        # Only loopback counts as local: from this machine's own veth address a login without a
        # credential is a remote one.
        link, code, text = AdminLink.login_when_free(self.host_ip, self.a.port, "", source=self.host_ip)
        link.close()
        self.assertEqual((code, text), (2, "Login as Administrator failed. Remote login not permitted"))
        self.assertEqual(self.remote_logins(["", "New"]), [
            (2, "Login as Administrator failed. Remote login not permitted"),
            (2, "Login as Administrator failed. Admin passwords cannot be set remotely")])
        stored = self.a.d.sql("SELECT PASSWORD_HASH FROM ServerSettings")[0][0]
        self.assertFalse(stored)
        # A credential set locally; then the remote administrator needs it, exactly.
        link, code, text = AdminLink.login_when_free("127.0.0.1", self.a.port, "Pass1")
        link.close()
        self.assertEqual((code, text), (1, SUCCEEDED))
        self.assertEqual(self.remote_logins(["", "pass1", "Pass1"]), [
            (2, "You are attempting to login remotely without a password. Your login was denied."),
            (2, "Login as Administrator failed. Invalid Password"),
            (1, SUCCEEDED)])


class BadInput(unittest.TestCase):
    """What a broken or hostile peer sends ends its own connection at most; the slot is freed and
    the daemon serves on."""

    def setUp(self):
        # With a credential set, even a local peer must log in: the login time-out applies.
        self.a = AdminDaemon(self, login_timeout=3,
                             prepare=lambda d: d.set_server(PASSWORD_HASH=stored_credential("Secret")))

    def assert_slot_free_and_serving(self):
        link, code, text = AdminLink.login_when_free("127.0.0.1", self.a.port, "Secret")
        link.close()
        self.assertEqual((code, text), (1, SUCCEEDED))
        f = self.a.d.ftp()
        f.login("demo", "pw")
        f.quit()

    def test_blocks_that_are_malformed_are_not_entered(self):
        with self.a.link() as link:
            login = control_block(9, password="Secret")
            # A begin line with a trailing space: the block is not entered, its lines are ignored.
            link.send_text(login.replace("BEGIN_SERVERCMD\r\n", "BEGIN_SERVERCMD \r\n"))
            # An end line with trailing text does not end its block; the plain one after it does.
            link.send_text(login.replace("END_SERVERCMD\r\n", "END_SERVERCMD x\r\n"))
            link.send_text("END_SERVERCMD\r\n")
            # Values that are no numbers, unknown keywords, lines of no keyword at all.
            link.send_text("BEGIN_SERVERCMD\r\nSERVER_ACTION nine\r\nNO_SUCH_KEY 1\r\n1234\r\n\x00\r\n"
                           "SERVER_ACTION\r\nEND_SERVERCMD\r\n")
            # One report only: that of the block the plain end line ended.
            report = link.read_block(10, "SRVRPT_BEGIN")
            self.assertEqual(report.int("SRVRPT_CODE"), 1)
            link.send_text("PING\r\n")
            link.wait_pong(15)
            self.assertFalse(any(l.startswith("SRVRPT") for l in link.lines))

    def test_lower_case_keywords_and_split_and_merged_chunks(self):
        with self.a.link() as link:
            link.send_text(control_block(9, password="Secret").lower().replace("secret", "Secret"))
            self.assertEqual(link.read_block(10, "SRVRPT_BEGIN").int("SRVRPT_CODE"), 1)
            # One block cut into pieces at odd byte positions of the compressed stream, each sent
            # on its own; then two blocks and a PING merged into one send.
            packed = link.packed(control_block(9, password="Secret"))
            for i in range(0, len(packed), 7):
                link.send_raw(packed[i:i + 7])
                time.sleep(0.01)
            self.assertEqual(link.read_block(10, "SRVRPT_BEGIN").int("SRVRPT_CODE"), 1)
            link.send_text(control_block(9, password="bad") + control_block(9, password="Secret") + "PING\r\n")
            self.assertEqual(link.read_block(10, "SRVRPT_BEGIN").int("SRVRPT_CODE"), 2)
            self.assertEqual(link.read_block(10, "SRVRPT_BEGIN").int("SRVRPT_CODE"), 1)
            link.wait_pong(15)
            # Complete lines are handled at once, also when the chunk ends inside a further line.
            link.send_text(control_block(9, password="Secret") + "PI")
            self.assertEqual(link.read_block(10, "SRVRPT_BEGIN").int("SRVRPT_CODE"), 1)
            link.send_text("NG\r\n")
            link.wait_pong(15)
            # A line cut in the middle waits for its end, also across a chunk that ends elsewhere.
            text = control_block(9, password="Secret")
            cut = text.index("PROTOCOL_PASS") + 5
            link.send_text(text[:cut])
            link.send_text(text[cut:])
            self.assertEqual(link.read_block(10, "SRVRPT_BEGIN").int("SRVRPT_CODE"), 1)

    def test_a_peer_that_never_logs_in_gives_the_slot_up(self):
        silent = self.a.link()
        self.addCleanup(silent.close)
        # It does not hold the slot: an administrator logs in meanwhile, and goes.
        with self.a.link() as second:
            self.assertEqual(second.login("Secret"), (1, SUCCEEDED))
        self.assertTrue(silent.wait_closed(30), "a peer that never logs in kept the connection")
        self.assert_slot_free_and_serving()

    def test_broken_streams_end_only_their_connection(self):
        zeros = zlib.compressobj(9)
        bomb = zeros.compress(b"\0" * (256 << 20)) + zeros.flush(zlib.Z_SYNC_FLUSH)
        lines = zlib.compressobj(9)
        line_bomb = lines.compress(b"\r\0\n\0" * (16 << 20)) + lines.flush(zlib.Z_SYNC_FLUSH)
        cases = [
            ("a stream that inflates to 256 MiB", [bomb]),
            ("a chunk of 32 MiB of line ends", [line_bomb]),
            ("bytes that are no zlib stream", [b"BEGIN_SERVERCMD\r\n" * 50]),
        ]
        before = rss_kib(self.a.d.pid)
        for what, chunks in cases:
            with self.subTest(what):
                link = self.a.link()
                try:
                    try:
                        for c in chunks:
                            link.send_raw(c)
                    except (BrokenPipeError, ConnectionResetError):
                        pass  # closed while it was still sending
                    self.assertTrue(link.wait_closed_raw(30), what)
                finally:
                    link.close()
                self.assertIsNone(self.a.d.proc.poll())
                self.assert_slot_free_and_serving()
        # A line that never ends, fed in ordinary chunks, is cut off at its bound.
        link = self.a.link()
        try:
            piece = "A" * 65536
            closed = False
            for _ in range(200):
                try:
                    link.send_text(piece)
                except (BrokenPipeError, ConnectionResetError):
                    closed = True
                    break
            self.assertTrue(closed or link.wait_closed_raw(30))
        finally:
            link.close()
        self.assert_slot_free_and_serving()
        # None of it stayed in memory (the bound of a waiting line is 8 MiB; allow for much more).
        self.assertLess(rss_kib(self.a.d.pid) - before, 200 * 1024)


class ActivityLines(unittest.TestCase):
    def test_the_server_log_holds_a_sessions_activity_lines(self):
        d = Daemon.prepared(lambda d: d.add_account("demo", "pw"))
        self.addCleanup(d.close)
        f = d.ftp()
        f.login("demo", "pw")
        f.cwd("/")
        f.quit()
        log = d.wait_for(lambda: "Closing connection" in d.log_text() and d.log_text(), what="the closing line")
        m = re.search(r"\[sid=(\d+)\] Connected to 127\.0\.0\.1 on port (\d+)\.\r\n", log)
        self.assertTrue(m, log)
        sid = m.group(1)
        self.assertIn("[sid=%s] User demo logged in\r\n" % sid, log)
        self.assertIn("[sid=%s] (127.0.0.1) changed dir to \"/\"\r\n" % sid, log)
        self.assertIn("[sid=%s] Closing connection for 127.0.0.1 (User Quit).\r\n" % sid, log)
        # The listener's notice has its activity line too.
        self.assertIn('Server On-line on "127.0.0.1", port "%d"\r\n' % d.port, log)
        # The start-up names as missing only what is.
        self.assertNotIn("The administration dispatcher is not part of this build", log)
        self.assertNotIn("The administration link is not part of this build", log)


if __name__ == "__main__":
    unittest.main()
