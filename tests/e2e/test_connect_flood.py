"""A connect-and-close flood from an address the server has banned (for a flood, or through a
permanent ban list): its connections are closed before a session is built for them, so the flood
costs no memory in proportion to its rate, and the server log counts the refusals of the address
once per interval instead of writing a line for each. From an address that is not banned, every
connection gets its session, which is freed with everything it registered when the connection
closes: the flood's memory does not grow with the number of connections either."""
import os
import re
import socket
import threading
import time
import unittest

from ftpd import Daemon, sanitized_build

FLOOD_SECONDS = 30
THREADS = 4
MIB = 1024 * 1024
# Sessions built for each refused connection and kept until a collection took hundreds of MB at
# these rates. The sanitizer build keeps freed memory from reuse for a while (its quarantine, cut
# down for the daemon below) and its allocations carry more.
PEAK_BOUND = (128 if sanitized_build() else 64) * MIB
SETTLED_BOUND = (64 if sanitized_build() else 16) * MIB
REFUSAL = "IP has been temporarily banned by server"
PERMANENT_REFUSAL = "Permanently banned IP"


def rss(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
    return 0


def connect_and_close(d):
    try:
        socket.create_connection((d.host, d.port), timeout=30).close()
        return True
    except OSError:
        return False


def start_flood_daemon(test, settings, prepare=None):
    test.d = d = Daemon(server_settings=settings)
    test.addCleanup(d.close)
    if prepare:
        prepare(d)
    if sanitized_build():
        d.env["ASAN_OPTIONS"] = ":".join(filter(None, [d.env.get("ASAN_OPTIONS"), "quarantine_size_mb=16"]))
    path = os.path.join(d.home, "config.xml")
    with open(path) as f:
        config = f.read()
    with open(path, "w") as f:
        f.write(config.replace("<SYSTEM ", '<SYSTEM PreLoginConnectionsPerAddress="0" ', 1))
    d.start()
    return d


def refusals_summarised(test, d, refused, reason, per_connection=None):
    """Every refusal is counted, in a few summary lines (one per interval), not one line each."""
    pattern = re.compile(r"Refused (\d+) connections? from 127\.0\.0\.1 within \d+ seconds \(%s\)\." % reason)
    d.wait_for(lambda: sum(int(n) for n in pattern.findall(d.log_text())) >= refused * 0.99,
               timeout=60, what="the refusals to be summarised")
    log = d.log_text()
    test.assertLessEqual(len(pattern.findall(log)), FLOOD_SECONDS // 10 + 3, log[-4000:])
    test.assertLess(log.count(per_connection or reason), 200, "a line per refused connection")


def flood_within_bounds(test, d, what, settle_seconds=15, peak_bound=PEAK_BOUND, settled_bound=SETTLED_BOUND):
    """Floods for FLOOD_SECONDS, checks the resident memory's rise at the peak and settle_seconds
    after (unless settled_bound is None), and answers the number of connections made."""
    idle = rss(d.pid)
    done = threading.Event()
    counts = []
    peak = [idle]

    def flood():
        n = 0
        while not done.is_set():
            n += connect_and_close(d)
        counts.append(n)

    threads = [threading.Thread(target=flood) for _ in range(THREADS)]
    for t in threads:
        t.start()
    end = time.monotonic() + FLOOD_SECONDS
    try:
        while time.monotonic() < end:
            peak[0] = max(peak[0], rss(d.pid))
            done.wait(0.25)
    finally:
        done.set()
        for t in threads:
            t.join()
    made = sum(counts)

    test.assertGreater(made, 1000)
    test.assertLessEqual(peak[0] - idle, peak_bound,
                         "RSS rose by %d MiB over %d %s" % ((peak[0] - idle) // MIB, made, what))
    if settled_bound is not None:
        d.wait_for(lambda: rss(d.pid) - idle <= settled_bound, timeout=settle_seconds, what="the memory to settle")
    return made


class ConnectFloodTest(unittest.TestCase):
    def setUp(self):
        # More than five connections in ten seconds ban an address for an hour.
        start_flood_daemon(self, {"BAN_LOGIN_FAILURES": 0, "BAN_HAMMERING_IPS": 1, "MAX_LOGIN_ATTEMPTS": 5,
                                  "MIN_CONNECT_INTERVAL": 10, "BAN_INTERVAL": 3600})

    def test_flood_from_a_banned_address_costs_no_memory_and_one_line_per_interval(self):
        d = self.d
        d.wait_for(lambda: connect_and_close(d) and "SERVER BAN: 127.0.0.1" in d.log_text(),
                   timeout=60, what="the flood ban")
        refused = flood_within_bounds(self, d, "refused connections")
        refusals_summarised(self, d, refused, REFUSAL)


class PermanentlyBannedFloodTest(unittest.TestCase):
    def setUp(self):
        # An account's ban list that bans for every account (a global permanent ban).
        def ban(d):
            account = d.add_account("banner", "pw", settings={"ENABLE_GLOBAL_PERM_BAN": 1})
            d.insert("BANLIST", ACCOUNT_ID=account["id"], BANNED_IP="127.0.0.*", BAN_TYPE=0)

        start_flood_daemon(self, {"BAN_LOGIN_FAILURES": 0, "BAN_HAMMERING_IPS": 0}, prepare=ban)

    def test_flood_from_a_permanently_banned_address_costs_no_memory_and_one_line_per_interval(self):
        # The ban list is asked once in a while, not for each connection: the rest are closed at
        # the accept, before a session is built.
        d = self.d
        refused = flood_within_bounds(self, d, "refused connections")
        refusals_summarised(self, d, refused, PERMANENT_REFUSAL, per_connection="Closing connection for 127.0.0.1")


class UnbannedConnectFloodTest(unittest.TestCase):
    def setUp(self):
        # No ban: every connection of the flood is served a session of its own.
        start_flood_daemon(self, {"BAN_LOGIN_FAILURES": 0, "BAN_HAMMERING_IPS": 0})

    def test_flood_from_an_address_that_is_not_banned_frees_its_sessions(self):
        d = self.d
        self.assertTrue(connect_and_close(d))
        # How high a served flood peaks depends on how far the service falls behind the client,
        # which a busy machine decides (from about 30 MB on a quiet one to near 200 MB beside two
        # test suites): the peak is the benchmark's figure. What must hold everywhere is that the
        # flood's sessions are freed once it ends: before, hundreds of MB stayed a minute after.
        # Under the sanitizer the allocator keeps what the sessions freed mapped, out of the heap
        # trim's reach, so only the peak is bounded there.
        flood_within_bounds(self, d, "served connections", settle_seconds=60,
                            peak_bound=512 * MIB,
                            settled_bound=None if sanitized_build() else 2 * SETTLED_BOUND)
        self.assertNotIn("SERVER BAN: 127.0.0.1", d.log_text())


if __name__ == "__main__":
    unittest.main()
