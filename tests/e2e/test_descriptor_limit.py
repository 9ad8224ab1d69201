"""Short sessions under a low descriptor limit: an ended session gives its descriptors (control
and data sockets, client log) back when it ends, not when its object is deleted later, so a burst
of logins never fills the table; and when the table is full all the same, the listener takes the
waiting connections up again by itself once descriptors are free."""
import os
import resource
import select
import socket
import threading
import time
import unittest
import ftplib

from ftpd import Daemon, sanitized_build

CLIENTS = 32
LOGINS = 5000
# What the service holds besides its sessions (database, logs, pipes, the reactor) may grow
# a little under load; per session a control socket, now and then a data socket and a client
# log, and on a busy machine a client's ended session may still be closing them when its next
# one has opened its own (PER_CLIENT). Ended sessions that kept their files would take the count
# to the limit.
SPARE = 64
PER_CLIENT = 4
# The greeting bound has slack for a busy machine and the sanitizer build; a table filled by
# ended sessions kept clients waiting for seconds (until a collection) or for good.
GREETING_BOUND = 5.0 if sanitized_build() else 2.0


def start(test, system_attributes='PreLoginConnectionsPerAddress="0"'):
    # Every client comes from one address: the limit of connections waiting for their login
    # per address is lifted, and no flood or failed-login ban gets in the way.
    d = Daemon(server_settings={"BAN_LOGIN_FAILURES": 0, "BAN_HAMMERING_IPS": 0})
    test.addCleanup(d.close)
    d.add_system_attributes(system_attributes)
    d.add_account("alice", "secret")
    d.start()
    return d


def limit_descriptors(d, soft):
    _, hard = resource.prlimit(d.pid, resource.RLIMIT_NOFILE)
    resource.prlimit(d.pid, resource.RLIMIT_NOFILE, (soft, hard))


class LoginBurstTest(unittest.TestCase):
    def test_burst_of_logins_keeps_descriptors_and_greetings(self):
        d = start(self)
        limit_descriptors(d, 1024)
        idle = d.fd_count()
        lock = threading.Lock()
        done = threading.Event()
        logins = [0]
        slow = []  # greetings that took longer than the bound
        errors = []
        peak = [idle]
        deadline = time.monotonic() + 60

        def client():
            while not done.is_set() and time.monotonic() < deadline:
                try:
                    start_time = time.monotonic()
                    f = ftplib.FTP()
                    f.connect(d.host, d.port, timeout=30)
                    waited = time.monotonic() - start_time
                    f.login("alice", "secret")
                    f.quit()
                except (OSError, ftplib.Error) as e:
                    with lock:
                        errors.append(repr(e))
                    done.set()
                    return
                with lock:
                    if waited > GREETING_BOUND:
                        slow.append(waited)
                    logins[0] += 1
                    if logins[0] >= LOGINS:
                        done.set()

        def sample():
            while not done.wait(0.05):
                try:
                    n = d.fd_count()
                except OSError:
                    continue
                peak[0] = max(peak[0], n)

        threads = [threading.Thread(target=client) for _ in range(CLIENTS)]
        sampler = threading.Thread(target=sample)
        sampler.start()
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        done.set()
        sampler.join()

        self.assertEqual(errors, [])
        # More logins than the table has room for: ended sessions that kept a descriptor fill it.
        self.assertGreater(logins[0], 1024 + 2 * SPARE, "too few logins to reach the limit")
        self.assertEqual(slow, [], "greetings slower than %.1f s" % GREETING_BOUND)
        self.assertLessEqual(peak[0], idle + PER_CLIENT * CLIENTS + SPARE,
                             "descriptors peaked at %d (idle %d)" % (peak[0], idle))


def greeted(s):
    return bool(select.select([s], [], [], 0)[0])


class FullTableTest(unittest.TestCase):
    LINE = "cannot take a connection"

    def test_listener_resumes_by_itself_once_descriptors_are_free(self):
        d = start(self)
        # A few descriptors to spare: the connections below fill the table.
        limit_descriptors(d, d.fd_count() + 12)
        clients = []
        self.addCleanup(lambda: [s.close() for s in clients])
        for _ in range(64):
            s = socket.create_connection((d.host, d.port), timeout=30)
            clients.append(s)
            d.wait_for(lambda: greeted(s) or self.LINE in d.log_text(), timeout=60,
                       what="a greeting or the full table")
            if self.LINE in d.log_text():
                break
            self.assertTrue(s.recv(512).startswith(b"220 "))
        else:
            self.fail("the table never filled")
        waiting = clients[-1]

        # A few greeted clients leave (room for the waiting one's session too, its log and its
        # database connection); nobody else connects. The waiting one is taken up and greeted.
        for s in clients[:-1][:4]:
            s.close()
        ready = select.select([waiting], [], [], 30)[0]
        self.assertTrue(ready, "the waiting connection was never taken up")
        self.assertTrue(waiting.recv(512).startswith(b"220 "))
        # The retries while the table was full wrote one line, not one each.
        self.assertEqual(d.log_text().count(self.LINE), 1, d.log_text())


if __name__ == "__main__":
    unittest.main()
