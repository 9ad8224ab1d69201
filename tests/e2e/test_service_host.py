"""The FTP service program under the service control manager: start progress, controls, stop."""
import os
import shutil
import sqlite3
import subprocess
import tempfile
import time
import unittest

from ftpd import BUILD, DBINIT, HALYARD, sanitized_build

CONTROL = os.path.join(BUILD, "halyard", "orvik-service")
KEY = "VIVIZ-RELEASE"
TRACE = " [ORVIK_FTP_SERVICE] "


SANITIZED = sanitized_build()


def config(service_attrs, extra=""):
    return ('<?xml version="1.0"?>\n<CONFIGURATION>\n  <SERVICE %s/>\n%s</CONFIGURATION>\n'
            % (service_attrs, extra))


class ServiceHostTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="orvik-e2e-")
        self.addCleanup(shutil.rmtree, self.dir, True)  # also when the set-up fails
        self.home = os.path.join(self.dir, "home")
        self.state = os.path.join(self.dir, "state")
        self.events = os.path.join(self.dir, "events.log")
        os.makedirs(self.home)
        self.env = dict(os.environ, ORVIK_HOME=self.home, ORVIK_STATE_DIR=self.state,
                        ORVIK_EVENTLOG=self.events)
        self.env.pop("ORVIK_SERVICE_KEY", None)
        self.env.pop("NOTIFY_SOCKET", None)
        # Shared objects of their own, apart from those of parallel runs; a service that ends
        # without its clean-up (the fault test) leaves them behind, so they are removed here.
        self.env["ORVIK_IPC_NAMESPACE"] = "%s-%d" % (os.path.basename(self.dir), os.getpid())
        self.addCleanup(self.remove_shared_objects)
        self.hold_listeners_closed()
        self.assertEqual(self.control("create", KEY, "Orvik FTP Service", os.path.abspath(HALYARD))[0], 0)

    def remove_shared_objects(self):
        prefix = self.env["ORVIK_IPC_NAMESPACE"] + "."
        for name in os.listdir("/dev/shm"):
            if name.startswith(prefix):
                try:
                    os.unlink(os.path.join("/dev/shm", name))
                except OSError:
                    pass

    def hold_listeners_closed(self):
        """These tests exercise the host, not the listeners: the database says not to open any."""
        db = os.path.join(self.home, "orvik.mdb")
        subprocess.run([DBINIT, db], env=self.env, check=True, timeout=60, stdout=subprocess.DEVNULL)
        con = sqlite3.connect(db, timeout=30)
        try:
            if con.execute("SELECT COUNT(*) FROM ServerSettings WHERE SERVER_IDENTIFIER = 'UNIVERSAL'").fetchone()[0]:
                con.execute("UPDATE ServerSettings SET AUTO_ACTIVATE = 0 WHERE SERVER_IDENTIFIER = 'UNIVERSAL'")
            else:
                con.execute("INSERT INTO ServerSettings (SERVER_IDENTIFIER, AUTO_ACTIVATE) VALUES ('UNIVERSAL', 0)")
            con.commit()
        finally:
            con.close()

    def tearDown(self):
        code, status = self.control("query", KEY)
        pid = int(status.get("PID", "0") or 0)
        if code == 0 and status.get("STATE", "1").split()[0] != "1":
            self.control("stop", KEY, timeout=30)
        if pid:
            self.wait_gone(pid)
        shutil.rmtree(self.dir, ignore_errors=True)

    def control(self, *args, timeout=70):
        p = subprocess.run([CONTROL] + list(args), env=self.env, capture_output=True, text=True,
                           timeout=timeout)
        status = {}
        for line in p.stdout.splitlines():
            name, _, value = line.partition(": ")
            status[name] = value
        return p.returncode, status

    def state_of(self):
        code, status = self.control("query", KEY)
        self.assertEqual(code, 0)
        return (int(status["STATE"].split()[0]), int(status["CHECKPOINT"]), int(status["WAIT_HINT"]),
                int(status["WIN32_EXIT_CODE"]), int(status["SERVICE_EXIT_CODE"]), int(status["PID"]))

    def wait_state(self, wanted, limit=30):
        seen = []
        deadline = time.monotonic() + limit
        while time.monotonic() < deadline:
            s = self.state_of()
            if not seen or seen[-1] != s:
                seen.append(s)
            if s[0] == wanted:
                return seen
            time.sleep(0.05)
        self.fail("state %d not reached; seen %r" % (wanted, seen))

    def wait_gone(self, pid, limit=20):
        deadline = time.monotonic() + limit
        while time.monotonic() < deadline:
            try:
                os.kill(pid, 0)
            except ProcessLookupError:
                return True
            time.sleep(0.05)
        os.kill(pid, 9)
        return False

    def event_ids(self):
        if not os.path.exists(self.events):
            return []
        with open(self.events, encoding="utf-8") as f:
            return [int(line.split("\t")[2]) for line in f if line.strip()]

    def wait_events(self, wanted, limit=20):
        """The event ids once they are `wanted`: the service reports a state before it writes the
        event that goes with it."""
        deadline = time.monotonic() + limit
        ids = self.event_ids()
        while ids != wanted and time.monotonic() < deadline:
            time.sleep(0.05)
            ids = self.event_ids()
        return ids

    def log_text(self):
        """The server log and the service's output, where its trace lines go."""
        text = ""
        logs = os.path.join(self.home, "Server Logs")
        paths = [os.path.join(self.state, KEY + ".out")]
        if os.path.isdir(logs):
            paths += [os.path.join(logs, n) for n in sorted(os.listdir(logs))]
        for p in paths:
            if os.path.exists(p):
                with open(p, "rb") as f:
                    data = f.read()
                text += data.decode("utf-16-le" if data[:2] == b"\xff\xfe" else "cp1252", errors="replace")
        return text

    def write_config(self, text):
        with open(os.path.join(self.home, "config.xml"), "w") as f:
            f.write(text)

    def test_start_progress_controls_and_stop(self):
        # The start-up is held for 4.5 s: the checkpoint rises each second meanwhile (with room for
        # a loaded machine to be late by more than a second).
        self.write_config(config('StartWaitTime="60"', '  <DIAGNOSTICS StartDelay="4500"/>\n'))
        # Listing caches left behind are swept after the start; nothing else in the folder is.
        cache = os.path.join(self.home, "ListingCache")
        os.makedirs(cache, mode=0o700)
        for name in ("VIVIZ_old.tqcache", "keep.txt"):
            open(os.path.join(cache, name), "w").close()
        self.assertEqual(self.control("start", KEY)[0], 0)
        seen = self.wait_state(4)
        pending = [s for s in seen if s[0] == 2]
        checkpoints = [s[1] for s in pending]
        self.assertEqual(checkpoints, sorted(checkpoints))
        # The controller's own START_PENDING (before the program runs) carries no wait hint;
        # every report of the service carries the start wait limit. (The queries only sample the
        # reports; the trace lines below show each checkpoint.)
        self.assertLessEqual({s[2] for s in pending if s[1] or s[2]}, {60000}, pending)
        self.assertEqual(self.wait_events([100]), [100])
        self.assertEqual(sorted(os.listdir(cache)), ["keep.txt"])
        self.assertEqual(os.stat(cache).st_mode & 0o777, 0o700)
        log = self.log_text()
        for line in ("HalyardInitialization dwCheckPoint: 1", "HalyardInitialization dwCheckPoint: 2",
                     "HalyardInitialization dwCheckPoints complete"):
            self.assertIn(TRACE + line, log)
        self.assertLess(log.index(TRACE + "HalyardInitialization dwCheckPoint: 2"),
                        log.index(TRACE + "HalyardInitialization dwCheckPoints complete"))
        pid = self.state_of()[5]
        self.assertEqual(self.control("start", KEY)[0], 1)  # already running

        steps = [("pause", 7, "SERVICE ACKNOWLEDGING SERVICE_CONTROL_PAUSE REQUEST"),
                 ("interrogate", 7, None),
                 ("continue", 4, "SERVICE ACKNOWLEDGING SERVICE_CONTROL_CONTINUE REQUEST"),
                 ("interrogate", 4, None)]
        for command, state, trace in steps:
            code, status = self.control(command, KEY)
            self.assertEqual(code, 0, command)
            self.assertEqual(int(status["STATE"].split()[0]), state, command)
            if trace:
                self.assertIn(TRACE + trace, self.log_text())

        code, status = self.control("stop", KEY)
        self.assertEqual(code, 0)
        self.assertEqual(status["STATE"], "1 STOPPED")
        self.assertEqual((status["WIN32_EXIT_CODE"], status["SERVICE_EXIT_CODE"]), ("0", "0"))
        self.assertTrue(self.wait_gone(pid))
        self.assertEqual(self.wait_events([100, 101]), [100, 101])
        log = self.log_text()
        for line in ("SERVICE ACKNOWLEDGING SERVICE_CONTROL_STOP REQUEST", "Server Unload start ",
                     "Server Unload complete "):
            self.assertIn(TRACE + line, log)
        self.assertEqual(self.control("stop", KEY)[0], 1)  # not active any more

    def test_start_that_never_completes_stops_with_12504(self):
        self.write_config(config('StartWaitTime="2"', '  <DIAGNOSTICS StartDelay="600000"/>\n'))
        self.assertEqual(self.control("start", KEY)[0], 0)
        seen = self.wait_state(1, limit=20)
        final = seen[-1]
        self.assertEqual((final[3], final[4]), (1066, 12504))
        self.assertNotIn(4, [s[0] for s in seen])
        self.assertNotIn(100, self.event_ids())

    def test_fault_outside_any_guard_writes_the_dump(self):
        if SANITIZED:
            self.skipTest("under the sanitizers a fault belongs to the sanitizer")
        self.write_config(config('StartWaitTime="30"'))
        self.env["LD_PRELOAD"] = os.path.abspath(os.path.join(BUILD, "halyard", "halyard_fault_inject.so"))
        trigger = os.path.join(self.dir, "fault-now")
        self.env["ORVIK_FAULT_WHEN"] = trigger
        self.assertEqual(self.control("start", KEY)[0], 0)
        seen = self.wait_state(4)
        pid = seen[-1][5]
        open(trigger, "w").close()  # the running service faults now
        self.assertTrue(self.wait_gone(pid))
        final = self.state_of()
        self.assertEqual((final[0], final[3]), (1, 1067))  # ended without reporting STOPPED
        dumps = [n for n in os.listdir(self.home) if n.startswith("halyard_") and n.endswith(".dmp")]
        self.assertEqual(len(dumps), 1, os.listdir(self.home))
        self.assertRegex(dumps[0], r"^halyard_\d+\.\d+\.\d+\.\d+_[A-Z][a-z]{2}_\d{2}_[A-Z][a-z]{2}_\d{2}\.\d{2}\.\d{2}\.dmp$")
        with open(os.path.join(self.home, dumps[0])) as f:
            dump = f.read()
        self.assertRegex(dump, r"^signal 0xb code 0xc0000005 at 0x[0-9a-f]+ touching 0x0\n")
        self.assertIn("fault_inject", dump)  # the faulting frame is named in the trace
        self.assertIn(TRACE + "Unhandled exception detected. Crash dump generated.", self.log_text())
        with open(self.events, encoding="utf-8") as f:
            lines = [l.rstrip("\n").split("\t") for l in f]
        self.assertIn(["error", "2", "115", "Orvik FTP Service", os.path.join(self.home, dumps[0])], lines)

    def test_stop_signal_from_a_shell_stops_the_foreground_host(self):
        self.write_config(config('StartWaitTime="30"'))
        env = dict(self.env)
        p = subprocess.Popen([HALYARD], env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        try:
            self.assertEqual(self.wait_events([100]), [100])
            p.send_signal(2)  # Ctrl-C
            _, err = p.communicate(timeout=20)
        finally:
            if p.poll() is None:
                p.kill()
                p.wait()
        self.assertEqual(p.returncode, 0)
        self.assertIn("Orvik FTP Service: RUNNING", err)
        self.assertIn("Orvik FTP Service: STOPPED", err)
        self.assertIn(TRACE + "FTP Server Singleton Started ", self.log_text())
        self.assertEqual(self.event_ids(), [100, 101])


if __name__ == "__main__":
    unittest.main()
