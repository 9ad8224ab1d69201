"""Who may hold the administration link of the real daemon, and what a peer can make it hold:
floods and unread output, loopback peers of other users, a remote peer in a network namespace
that reconnects again and again or guesses the password."""
import base64
import fcntl
import json
import os
import shutil
import socket
import struct
import subprocess
import termios
import time
import unittest
from unittest import mock
import zlib

from admin_link import ACTION_SEND_CONFIGURATION, AdminLink, LinkClosed, PeerNamespace, control_block, logins_script
from ftpd import sanitized_build
from test_admin_config import Recordset
from test_admin_link import SUCCEEDED, AdminDaemon, stored_credential

MIB = 1024

# What the service may grow by while a peer floods it (KiB).
FLOOD_BOUND_KIB = 32 * MIB


def status_kib(pid, key):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return 0


def reset_peak(pid):
    """Starts the peak resident size (VmHWM) afresh from the present one."""
    with open("/proc/%d/clear_refs" % pid, "w") as f:
        f.write("5")


def ping_flood(link, count, per_send=1000):
    """`count` PING lines, sent without reading; stops early when the service closes the link.
    Each send carries a line of noise that is no keyword (and is skipped), so that no received
    chunk inflates beyond the reader's bound and every PING is handled."""
    sent = 0
    while sent < count:
        noise = "X" + base64.b64encode(os.urandom(300)).decode("ascii") + "\r\n"
        try:
            link.send_raw(link.packed("PING\r\n" * per_send + noise))
        except (BrokenPipeError, ConnectionResetError):
            return False
        sent += per_send
    return True


def wait_taken(sock, daemon, timeout=120):
    """Until the service has read everything `sock` sent: nothing waits in this end's send queue
    nor in the service end's receive queue."""
    local = "%08X:%04X" % (struct.unpack("<I", socket.inet_aton(sock.getsockname()[0]))[0], sock.getsockname()[1])
    peer = "%08X:%04X" % (struct.unpack("<I", socket.inet_aton(sock.getpeername()[0]))[0], sock.getpeername()[1])

    def taken():
        outq = struct.unpack("i", fcntl.ioctl(sock.fileno(), termios.TIOCOUTQ, b"\0" * 4))[0]
        if outq:
            return False
        with open("/proc/net/tcp") as f:
            for line in f:
                fields = line.split()
                if fields[1] == peer and fields[2] == local:
                    return int(fields[4].split(":")[1], 16) == 0
        return True  # the service end has gone

    daemon.wait_for(taken, timeout, "the service to take what was sent")


def pongs_until_report_or_close(link, timeout=60):
    """Reads until a report block arrives or the link closes; answers (PONG count, report seen)."""
    try:
        link.read_block(timeout, "SRVRPT_BEGIN")
        return link.pongs, True
    except (LinkClosed, zlib.error):
        return link.pongs, False


class Floods(unittest.TestCase):
    """A peer that sends PING on end holds at most a bounded amount of the service's memory,
    whether it has logged in or not and whether it reads or not; the service serves on."""

    def setUp(self):
        env = {}
        if sanitized_build():
            # The sanitizer keeps what is freed aside for a while (256 MiB by default): a small
            # quarantine lets the daemon's size show what it holds.
            options = os.environ.get("ASAN_OPTIONS", "")
            env["ASAN_OPTIONS"] = (options + ":" if options else "") + "quarantine_size_mb=4"
        with mock.patch.dict(os.environ, env):
            self.a = AdminDaemon(self, prepare=lambda d: d.set_server(PASSWORD_HASH=stored_credential("Secret")))
        self.pid = self.a.d.pid
        # Idle: after one administrator came and went.
        self.assert_serving()
        reset_peak(self.pid)
        self.idle = status_kib(self.pid, "VmRSS")

    def assert_serving(self):
        link, code, text = AdminLink.login_when_free("127.0.0.1", self.a.port, "Secret", timeout=60)
        link.close()
        self.assertEqual((code, text), (1, SUCCEEDED))

    def assert_within_bound(self):
        grown = status_kib(self.pid, "VmHWM") - self.idle
        self.assertLess(grown, FLOOD_BOUND_KIB, "the service grew by %d KiB" % grown)

    def test_a_ping_flood_before_the_login_gets_a_few_answers(self):
        with self.a.link() as link:
            if ping_flood(link, 3000000):
                # A failed login after the flood: its report comes once every PING is handled.
                try:
                    link.send_text(control_block(9, password="wrong"))
                except (BrokenPipeError, ConnectionResetError):
                    pass
            pongs, _ = pongs_until_report_or_close(link)
            # A few answers, and the keep-alive of the time it took.
            self.assertLessEqual(pongs, 8 + 4)
        self.assert_within_bound()
        self.assert_serving()

    def test_a_ping_flood_of_an_administrator_that_never_reads(self):
        with self.a.link() as link:
            self.assertEqual(link.login("Secret"), (1, SUCCEEDED))
            self.assertTrue(ping_flood(link, 3000000))
            # Not read until the service has taken every PING.
            wait_taken(link.sock, self.a.d)
            link.send_text(control_block(9, password="Secret"))
            self.assertEqual(link.read_block(120, "SRVRPT_BEGIN").int("SRVRPT_CODE"), 1)
            self.assert_within_bound()
        self.assert_serving()


# A python any user may run, for peers under another uid.
OTHER_PYTHON = "/usr/bin/python3"
REMOTE_NOT_PERMITTED = "Login as Administrator failed. Remote login not permitted"
NOT_SET_REMOTELY = "Login as Administrator failed. Admin passwords cannot be set remotely"
REMOTE_WITHOUT_PASSWORD = "You are attempting to login remotely without a password. Your login was denied."
INVALID = "Login as Administrator failed. Invalid Password"


@unittest.skipUnless(os.geteuid() == 0 and shutil.which("setpriv") and os.access(OTHER_PYTHON, os.X_OK),
                     "a peer under another uid needs root, setpriv(1) and %s" % OTHER_PYTHON)
class OtherUsersOnLoopback(unittest.TestCase):
    """A loopback peer counts as local only when its socket is root's or the service's user's;
    the service runs as root here, and a peer of the user nobody is remote."""

    def setUp(self):
        self.a = AdminDaemon(self)

    def logins_as(self, uid, passwords):
        r = subprocess.run(["setpriv", "--reuid=%d" % uid, "--regid=%d" % uid, "--clear-groups", OTHER_PYTHON,
                            "-c", logins_script("127.0.0.1", self.a.port, passwords)],
                           check=True, timeout=120, capture_output=True, text=True)
        return [tuple(x) for x in json.loads(r.stdout)]

    def stored(self):
        return self.a.d.sql("SELECT PASSWORD_HASH FROM ServerSettings")[0][0]

    def test_a_loopback_peer_of_another_user_is_remote(self):
        # No credential: the other user can neither log in without one nor set the first one.
        self.assertEqual(self.logins_as(65534, ["", "Mine"]), [(2, REMOTE_NOT_PERMITTED), (2, NOT_SET_REMOTELY)])
        self.assertFalse(self.stored())
        # Root's peer is local: it sets the credential; the other user then needs it, exactly.
        self.assertEqual(self.logins_as(0, ["Pass1"]), [(1, SUCCEEDED)])
        self.assertTrue(self.stored())
        self.assertEqual(self.logins_as(65534, ["", "pass1", "Pass1"]),
                         [(2, REMOTE_WITHOUT_PASSWORD), (2, INVALID), (1, SUCCEEDED)])


# A peer that reconnects as soon as it is dropped, on two connections at once; it prints a
# line once its first connection is up and runs until it is stopped.
RECONNECT_LOOP = """
import socket, sys, threading
host, port = sys.argv[1], int(sys.argv[2])
up = threading.Event()
def loop():
    while True:
        try:
            s = socket.create_connection((host, port), timeout=5)
        except OSError:
            continue
        up.set()
        try:
            s.settimeout(60)
            while s.recv(65536):
                pass
        except OSError:
            pass
        s.close()
for _ in range(2):
    threading.Thread(target=loop, daemon=True).start()
up.wait()
print("looping", flush=True)
threading.Event().wait()
"""


@unittest.skipUnless(os.geteuid() == 0 and shutil.which("ip"), "network namespaces need root and ip(8)")
class RemotePeers(unittest.TestCase):
    """A peer at an address of another network namespace, against the owner on loopback."""

    def setUp(self):
        self.net = PeerNamespace(self)
        # Listening on every interface: the veth address as well as loopback.
        self.a = AdminDaemon(self, server_settings={"ADMIN_INTERFACE": ""},
                             prepare=lambda d: d.set_server(PASSWORD_HASH=stored_credential("Secret")))

    def owner_login(self):
        """The owner's login from loopback; answers the seconds it took."""
        start = time.monotonic()
        link, code, text = AdminLink.login_when_free("127.0.0.1", self.a.port, "Secret", timeout=60)
        took = time.monotonic() - start
        link.close()
        self.assertEqual((code, text), (1, SUCCEEDED))
        return took

    def test_a_peer_that_reconnects_in_a_loop_never_keeps_the_owner_out(self):
        stranger = subprocess.Popen(self.net.command(OTHER_PYTHON, "-c", RECONNECT_LOOP, self.net.host_ip,
                                                     str(self.a.port)),
                                    stdout=subprocess.PIPE, stdin=subprocess.DEVNULL, text=True)

        def stop():
            stranger.kill()
            stranger.wait()
            stranger.stdout.close()
        self.addCleanup(stop)
        self.assertEqual(stranger.stdout.readline(), "looping\n")
        # Within a second each time (a sanitizer build is several times slower); a peer that
        # held the slot kept the owner out for tens of seconds.
        bound = 5.0 if sanitized_build() else 1.0
        took = [self.owner_login() for _ in range(20)]
        self.assertLess(max(took), bound, took)
        self.assertIsNone(stranger.poll(), "the stranger's loop ended")

    def remote_logins(self, passwords):
        r = subprocess.run(self.net.command(OTHER_PYTHON, "-c", logins_script(self.net.host_ip, self.a.port, passwords)),
                           check=True, timeout=300, capture_output=True, text=True)
        return [tuple(x) for x in json.loads(r.stdout)]

    def test_a_guesser_is_locked_out_and_the_owner_is_not(self):
        # Five failures lock the guesser's address: then even the right password is refused there.
        answers = self.remote_logins(["guess%d" % i for i in range(5)] + ["Secret"])
        self.assertEqual(answers, [(2, INVALID)] * 6)
        # The owner on loopback logs in meanwhile, and the guesser stays locked out.
        self.owner_login()
        self.assertEqual(self.remote_logins(["Secret"]), [(2, INVALID)])


class CredentialThroughSettings(unittest.TestCase):
    """Every way the administrator's credential is written stores its salted hash."""

    def stored(self):
        return self.a.d.sql("SELECT PASSWORD_HASH FROM ServerSettings WHERE SERVER_IDENTIFIER = 'UNIVERSAL'")[0][0]

    def test_a_credential_written_as_settings_data_is_stored_hashed(self):
        self.a = AdminDaemon(self)
        with self.a.link() as link:
            self.assertEqual(link.login(""), (1, SUCCEEDED))
            link.send_control(ACTION_SEND_CONFIGURATION)
            rs = Recordset(link.read_block(60, "SRVPERSIST_BEGIN").get("SRVPERSIST_XML"))
            column = rs.index("PASSWORD_HASH")
            rs.rows[0][0] = "M"
            rs.rows[0][1][column] = "Written1"
            link.send_block("SRVPERSIST_BEGIN", [("SRVPERSIST_XML", rs.text())])
            link.read_block(60, "SRVPERSIST_BEGIN")
        stored = self.stored()
        self.assertTrue(stored.startswith("PBKDF2-SHA256$"), stored)
        self.assertNotIn("Written1", stored)
        # The password is the text written; the stored text is not.
        link, code, text = AdminLink.login_when_free("127.0.0.1", self.a.port, "Written1", timeout=60)
        with link:
            self.assertEqual((code, text), (1, SUCCEEDED))
            self.assertEqual(link.login(stored), (2, INVALID))

    def test_a_credential_in_clear_in_the_settings_row_is_stored_hashed_at_the_start(self):
        # As an older release, or a hand, may have written it.
        self.a = AdminDaemon(self, prepare=lambda d: d.set_server(PASSWORD_HASH="Plain2"))
        stored = self.stored()
        self.assertTrue(stored.startswith("PBKDF2-SHA256$"), stored)
        self.assertNotIn("Plain2", stored)
        link, code, text = AdminLink.login_when_free("127.0.0.1", self.a.port, "Plain2", timeout=60)
        link.close()
        self.assertEqual((code, text), (1, SUCCEEDED))


if __name__ == "__main__":
    unittest.main()
