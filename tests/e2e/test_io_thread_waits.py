"""Sessions whose work waits (for their scripts' answers, for database reads, for the system's
logon check) keep no other session waiting, against the real daemon with python3 ftplib clients:
with each session's scripts on a pool of its own, sessions do not wait for one another, and a
session without scripts pays nothing for the others' scripts.

The bounds below are generous for a busy machine and a sanitizer build; what they tell apart is
an answer in a fraction of a second from one that waits out the other sessions' handlers (several
seconds each, in turns of as many sessions as there are I/O threads)."""
import ftplib
import io
import os
import shutil
import socket
import subprocess
import threading
import time
import unittest

import slow_reverse
from ftpd import Daemon
from test_scripts_session import ScriptDaemon, js

# A handler that takes its time, saying on the test's pipe when it starts and when it ends.
SLOW_CHANGE_FOLDER = """
function say(what) {
  var pipe = FSO.OpenTextFile(%s, 8, true);
  pipe.WriteLine(what + " " + Client.AccountName);
  pipe.Close();
}
function Client_OnChangeFolder(path) {
  say("started");
  ScriptTimer.Sleep(%d);
  say("ended");
}
"""


class Pipe:
    """A FIFO the handlers write their lines to; held open for reading and writing so that a
    handler's open never waits and the reader never sees its end."""

    def __init__(self, test, path):
        os.mkfifo(path)
        self.fd = os.open(path, os.O_RDWR)
        test.addCleanup(os.close, self.fd)
        self.buffer = b""

    def all_start_before_one_ends(self, test, count):
        """Reads the handlers' lines until each of `count` handlers has started, and checks that
        none had ended before the last one started."""
        lines = self.lines(count)
        test.assertEqual([line.split()[0] for line in lines], ["started"] * count, lines)

    def lines(self, count):
        got = []
        while len(got) < count:
            while b"\n" not in self.buffer:
                chunk = os.read(self.fd, 4096)
                self.buffer += chunk
            line, self.buffer = self.buffer.split(b"\n", 1)
            got.append(line.decode().strip())
        return got


def slow_accounts(test, s, prefix, count, handler_ms):
    """`count` accounts named prefix0, prefix1, ... whose handler of a folder change takes
    handler_ms; their handlers' lines come through s.pipe."""
    path = os.path.join(s.d.dir, "started.pipe")
    s.pipe = Pipe(test, path)
    for i in range(count):
        account = s.d.add_account("%s%d" % (prefix, i), "pw")
        s.script("%s%d.js" % (prefix, i), SLOW_CHANGE_FOLDER % (js(path), handler_ms), account_id=account["id"])


def raw_command(f, line):
    """Sends a command line without waiting for its reply."""
    f.sock.sendall(line.encode() + b"\r\n")


def timed(call):
    started = time.monotonic()
    call()
    return time.monotonic() - started


class ScriptWaits(unittest.TestCase):
    def test_a_session_without_scripts_is_served_while_twelve_handlers_sleep(self):
        count, handler_ms = 12, 4000

        def prepare(s):
            slow_accounts(self, s, "slow", count, handler_ms)
            plain = s.d.add_account("plain", "pw")
            with open(os.path.join(plain["home"], "file.bin"), "wb") as f:
                f.write(os.urandom(64 * 1024))

        s = ScriptDaemon(self, settings={"USE_GLOBALSCRIPTING_THREAD": 0}, prepare=prepare)
        slow = [s.login("slow%d" % i, "pw") for i in range(count)]
        plain = s.login("plain", "pw")
        for f in slow:
            raw_command(f, "CWD /")
        s.pipe.lines(1)  # the handlers have begun to run, and their raisers to wait

        noop = timed(lambda: plain.voidcmd("NOOP"))
        data = io.BytesIO()
        retr = timed(lambda: plain.retrbinary("RETR file.bin", data.write))
        self.assertEqual(len(data.getvalue()), 64 * 1024)
        self.assertLess(noop, 2.0)
        self.assertLess(retr, 2.0)
        # The sessions with scripts did not wait for one another either.
        s.pipe.all_start_before_one_ends(self, count - 1)
        # The sessions with scripts go on once their handlers have answered.
        for f in slow:
            self.assertTrue(f.getresp().startswith("250"))
            self.assertTrue(f.voidcmd("NOOP").startswith("200"))

    def test_fifty_sessions_on_their_own_pools_do_not_wait_for_one_another(self):
        count, handler_ms = 50, 3000

        s = ScriptDaemon(self, settings={"USE_GLOBALSCRIPTING_THREAD": 0},
                         prepare=lambda s: slow_accounts(self, s, "user", count, handler_ms))
        clients = [s.login("user%d" % i, "pw") for i in range(count)]
        answered = [None] * count
        errors = []

        # The NOOP behind each CWD is answered once the session's handler has returned.
        def browse(i, f, started):
            try:
                f.voidcmd("CWD /")
                f.voidcmd("NOOP")
                answered[i] = time.monotonic() - started
            except Exception as e:  # reported below
                errors.append(e)

        started = time.monotonic()
        threads = [threading.Thread(target=browse, args=(i, f, started)) for i, f in enumerate(clients)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(300)
        self.assertEqual(errors, [])
        s.pipe.all_start_before_one_ends(self, count)
        # Each waited for its own handler only: about 3 s, where turns of a few sessions at a
        # time would take several times as long.
        self.assertLess(max(answered), 10.0, sorted(answered))


class DatabaseWaits(unittest.TestCase):
    def test_logins_whose_database_reads_are_held_leave_another_login_served(self):
        held_count, hold_ms = 8, 8000

        def prepare(s):
            s.d.add_account("held", "pw")
            s.d.add_account("free", "pw")
            # Every statement that binds the name "held" takes this long inside the daemon.
            s.d.env["ORVIK_TEST_DB_HOLD"] = "held:%d" % hold_ms

        s = ScriptDaemon(self, settings={"ENABLE_SCRIPTING_ENGINE": 0}, prepare=prepare)
        held = []
        for _ in range(held_count):
            f = s.d.ftp(timeout=120)
            self.addCleanup(f.close)
            f.sendcmd("USER held")
            raw_command(f, "PASS pw")
            held.append(f)

        def login_free():
            f = s.d.ftp()
            self.addCleanup(f.close)
            f.login("free", "pw")
            f.voidcmd("NOOP")

        self.assertLess(timed(login_free), 3.0)
        for f in held:
            self.assertTrue(f.getresp().startswith("230"))


@unittest.skipUnless(os.geteuid() == 0 and shutil.which("useradd") and shutil.which("chpasswd"),
                     "creating a system user needs root and the shadow tools")
class OperatingSystemLogonWaits(unittest.TestCase):
    def test_logins_waiting_in_the_system_logon_leave_another_login_served(self):
        count, hold_seconds, password = 12, 8, "Pw-Held-Logon-e2e"
        user = "orvikw%d" % (os.getpid() % 100000)
        service = "orvik-ftp-wait-%d" % os.getpid()
        d = Daemon()
        self.addCleanup(d.close)
        subprocess.run(["useradd", "-M", "-d", d.dir, "-s", "/usr/sbin/nologin", user], check=True, timeout=30,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(subprocess.run, ["userdel", user], timeout=30,
                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        subprocess.run(["chpasswd"], input=("%s:%s\n" % (user, password)).encode(), check=True, timeout=30)
        # The system's check of every logon takes hold_seconds, saying on the pipe when it begins.
        pipe = Pipe(self, os.path.join(d.dir, "logons.pipe"))
        hold = os.path.join(d.dir, "hold.sh")
        with open(hold, "w") as f:
            f.write("#!/bin/sh\necho started >> {0}\nsleep {1}\necho ended >> {0}\n".format(
                os.path.join(d.dir, "logons.pipe"), hold_seconds))
        os.chmod(hold, 0o755)
        pam_file = os.path.join("/etc/pam.d", service)
        with open(pam_file, "w") as f:
            f.write("auth required pam_exec.so quiet %s\nauth required pam_unix.so\n"
                    "account required pam_unix.so\n" % hold)
        self.addCleanup(os.remove, pam_file)
        config = os.path.join(d.home, "config.xml")
        with open(config) as f:
            text = f.read()
        with open(config, "w") as f:
            # More logons wait at once than one address may keep waiting by default.
            f.write(text.replace("<SYSTEM ", '<SYSTEM PamService="%s" PreLoginConnectionsPerAddress="0" ' % service, 1))
        d.add_account(user, "not-this-one", account={"OS_AUTHENTICATION": 1})
        d.add_account("free", "pw")
        d.start()
        held = []
        for _ in range(count):
            f = d.ftp(timeout=120)
            self.addCleanup(f.close)
            f.sendcmd("USER " + user)
            raw_command(f, "PASS " + password)
            held.append(f)
        pipe.lines(1)  # the logons have begun to wait

        def login_free():
            f = d.ftp()
            self.addCleanup(f.close)
            f.login("free", "pw")
            f.voidcmd("NOOP")

        self.assertLess(timed(login_free), 3.0)
        # The held logons did not wait for one another either.
        pipe.all_start_before_one_ends(self, count - 1)
        for f in held:
            self.assertTrue(f.getresp().startswith("230"))


class NameLookupWaits(unittest.TestCase):
    def test_admissions_waiting_for_a_slow_reverse_zone_leave_another_client_greeted(self):
        slow_address, delay_ms, count = "127.0.0.2", 8000, 10
        # With the server's address list on, every new connection's name is looked up.
        d = Daemon(server_settings={"ENABLE_RESTRICTED": 1, "RESTRICT_NON_LISTED": 0,
                                    "BAN_LOGIN_FAILURES": 0, "BAN_HAMMERING_IPS": 0})
        self.addCleanup(d.close)
        d.env.update(slow_reverse.environment(d.dir, slow_address, delay_ms))
        d.add_account("alice", "pw")
        d.start()
        slow = []
        for _ in range(count):
            c = socket.create_connection((d.host, d.port), timeout=60, source_address=(slow_address, 0))
            self.addCleanup(c.close)
            slow.append(c)
        # One admission asks the resolver; the others (more than there are I/O threads, within the
        # limit of connections waiting for their login per address) wait for its answer.
        d.wait_for(lambda: slow_reverse.lookups_begun(d.dir) >= 1, what="the slowed lookup of an admission")

        def greeted_and_logged_in():
            f = ftplib.FTP(timeout=60)
            f.connect(d.host, d.port, source_address=("127.0.0.1", 0))
            self.addCleanup(f.close)
            f.login("alice", "pw")

        self.assertLess(timed(greeted_and_logged_in), 3.0)
        # The slow clients are greeted once their name is known.
        for c in slow:
            greeting = c.makefile("rb").readline()
            self.assertTrue(greeting.startswith(b"220"), greeting)


if __name__ == "__main__":
    unittest.main()
