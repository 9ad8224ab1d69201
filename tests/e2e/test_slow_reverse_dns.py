"""A client whose reverse zone answers slowly holds up nobody else: while the daemon waits for the
name of 127.0.0.2 (at its admission, or for the USERLOGS row of its logout), a client from
127.0.0.1 is greeted and logged in at once, and the slow client is still served when its lookup
ends."""
import ftplib
import socket
import time
import unittest

import slow_reverse
from ftpd import Daemon

SLOW = "127.0.0.2"
FAST = "127.0.0.1"
DELAY_MS = 6000
# Generous for a busy machine (unstalled, these take a few milliseconds); the stall this guards
# against lasts the whole delay.
BOUND = 1.0


def slow_daemon(**server_settings):
    settings = {"BAN_LOGIN_FAILURES": 0, "BAN_HAMMERING_IPS": 0}
    settings.update(server_settings)
    d = Daemon(server_settings=settings)
    try:
        d.env.update(slow_reverse.environment(d.dir, SLOW, DELAY_MS))
        d.sql("UPDATE ServerLogSettings SET TRACK_CLIENT_LOGIN = 1")
        d.add_account("alice", "secret")
        d.add_account("bob", "pw")
        d.start()
    except Exception:
        d.close()
        raise
    return d


def ftp_from(d, source, timeout=30):
    f = ftplib.FTP(timeout=timeout)
    f.connect(d.host, d.port, source_address=(source, 0))
    return f


def timed(call):
    start = time.monotonic()
    value = call()
    return value, time.monotonic() - start


class SlowReverseDnsTest(unittest.TestCase):
    def test_logout_lookup_holds_up_no_login(self):
        d = slow_daemon()
        self.addCleanup(d.close)
        slow = ftp_from(d, SLOW)
        slow.login("bob", "pw")
        fast = ftp_from(d, FAST)
        self.assertTrue(fast.sendcmd("USER alice").startswith("331"))
        self.assertEqual(slow_reverse.lookups_begun(d.dir), 0, "nothing looked the slow client up yet")
        slow.quit()
        d.wait_for(lambda: slow_reverse.lookups_begun(d.dir) >= 1, what="the slowed lookup of the logout")
        reply, elapsed = timed(lambda: fast.sendcmd("PASS secret"))
        self.assertTrue(reply.startswith("230"), reply)
        self.assertLess(elapsed, BOUND, "PASS waited for another client's reverse lookup")
        fast.quit()
        # The slow client's logout is still booked, with its row, once its name is known.
        d.wait_for(lambda: d.sql("SELECT COUNT(*) FROM USERLOGS WHERE IP_ADDRESS = ?", (SLOW,))[0][0] == 1,
                   timeout=30, what="the slow client's USERLOGS row")

    def test_stop_while_a_logout_lookup_is_held(self):
        d = slow_daemon()
        self.addCleanup(d.close)
        slow = ftp_from(d, SLOW)
        slow.login("bob", "pw")
        slow.quit()
        d.wait_for(lambda: slow_reverse.lookups_begun(d.dir) >= 1, what="the slowed lookup of the logout")
        self.assertEqual(d.stop(timeout=60), 0, d.output_text())
        self.assertNotIn("Sanitizer", d.output_text())
        # The stop waited for the logout that was being written.
        self.assertEqual(d.sql("SELECT COUNT(*) FROM USERLOGS WHERE IP_ADDRESS = ?", (SLOW,))[0][0], 1)

    def test_admission_lookup_holds_up_no_greeting(self):
        # With the server's address list on, every new connection's name is looked up.
        d = slow_daemon(ENABLE_RESTRICTED=1, RESTRICT_NON_LISTED=0)
        self.addCleanup(d.close)
        slow = socket.create_connection((d.host, d.port), timeout=30, source_address=(SLOW, 0))
        self.addCleanup(slow.close)
        d.wait_for(lambda: slow_reverse.lookups_begun(d.dir) >= 1, what="the slowed lookup of the admission")
        fast, elapsed = timed(lambda: ftp_from(d, FAST))
        self.assertLess(elapsed, BOUND, "the greeting waited for another client's reverse lookup")
        self.assertTrue(fast.getwelcome().startswith("220"), fast.getwelcome())
        reply, elapsed = timed(lambda: fast.login("alice", "secret"))
        self.assertTrue(reply.startswith("230"), reply)
        self.assertLess(elapsed, BOUND, "the login waited for another client's reverse lookup")
        fast.quit()
        # The slow client is admitted once its lookup ends.
        greeting = b""
        while not greeting.endswith(b"\r\n"):
            chunk = slow.recv(512)
            if not chunk:
                break
            greeting += chunk
        self.assertTrue(greeting.startswith(b"220"), greeting)


if __name__ == "__main__":
    unittest.main()
