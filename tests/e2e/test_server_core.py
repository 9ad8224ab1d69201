"""The server core of the real daemon: listeners from the settings rows, a port in use, a missing
database, the statistics map and the ordered shutdown."""
import mmap
import os
import socket
import stat
import struct
import subprocess
import time
import unittest

import ftpd

MAP_SIZE = 13392


class ServerCoreTest(unittest.TestCase):
    def daemon(self, **kw):
        d = ftpd.Daemon(**kw)
        self.addCleanup(d.close)
        # Named shared objects of this daemon stay apart from those of other tests.
        d.env["ORVIK_IPC_NAMESPACE"] = "orvik-e2e-%d-%d" % (os.getpid(), d.port)
        self.addCleanup(self.remove_shared_objects, d)
        return d

    def remove_shared_objects(self, d):
        # A failed start leaves its objects behind (the process ends without a release).
        prefix = d.env["ORVIK_IPC_NAMESPACE"] + "."
        for name in os.listdir("/dev/shm"):
            if name.startswith(prefix):
                os.unlink(os.path.join("/dev/shm", name))

    @staticmethod
    def map_path(d):
        return "/dev/shm/%s.VIVIZ-SERVER-DATA" % d.env["ORVIK_IPC_NAMESPACE"]

    def wait_log(self, d, text, timeout=10):
        return d.wait_for(lambda: text in d.log_text(), timeout=timeout, what=repr(text))

    def accepted(self, host, port):
        try:
            with socket.create_connection((host, port), timeout=5):
                return True
        except OSError:
            return False

    def test_auto_activate_listens_on_the_configured_loopback_address(self):
        d = self.daemon()
        d.start()
        self.assertTrue(self.accepted("127.0.0.1", d.port))
        self.wait_log(d, "Listening on 127.0.0.1:%d" % d.port)
        # Only the configured address: nothing listens on the port of all addresses.
        want_any = "00000000:%04X" % d.port
        with open("/proc/net/tcp") as f:
            self.assertNotIn(want_any, [line.split()[1] for line in f.readlines()[1:] if line.split()[3] == "0A"])

    def test_without_auto_activate_no_listener_opens(self):
        d = self.daemon(server_settings={"AUTO_ACTIVATE": 0})
        d.start(wait_listening=False)
        self.wait_log(d, "Server in Ready State")
        self.assertFalse(ftpd.listening(d.port))
        self.assertFalse(self.accepted("127.0.0.1", d.port))

    def test_two_interface_rows_open_two_listeners(self):
        d = self.daemon()
        d.add_interface("127.0.0.2")
        d.start()
        d.wait_for(lambda: ftpd.listening(d.port, "127.0.0.2"), what="the second listener")
        self.assertTrue(self.accepted("127.0.0.1", d.port))
        self.assertTrue(self.accepted("127.0.0.2", d.port))
        # A disabled row opens nothing.
        self.assertFalse(self.accepted("127.0.0.3", d.port))

    def test_a_port_in_use_is_reported_and_the_server_keeps_running(self):
        # The blocker takes its port first, so no parallel test can take it in between.
        blocker = socket.socket()
        self.addCleanup(blocker.close)
        blocker.bind(("127.0.0.1", 0))
        blocker.listen(1)
        d = self.daemon(port=blocker.getsockname()[1])
        d.add_interface("127.0.0.2")
        d.add_interface("127.0.0.3", enable=0)
        d.start(wait_listening=False)
        d.wait_for(lambda: ftpd.listening(d.port, "127.0.0.2"), what="the free listener")
        log = self.wait_log(d, "Listener failed on 127.0.0.1:%d: " % d.port) and d.log_text()
        line = [l for l in log.splitlines() if "Listener failed on 127.0.0.1:%d" % d.port][0]
        self.assertGreater(len(line.split(": ", 1)[1].strip()), 0, line)
        self.assertTrue(self.accepted("127.0.0.2", d.port))
        self.assertEqual(d.stop(), 0)
        self.assertIn(101, d.event_ids())

    def test_a_missing_database_stops_the_service_with_its_code(self):
        d = self.daemon()
        config = os.path.join(d.home, "config.xml")
        with open(config) as f:
            text = f.read()
        with open(config, "w") as f:
            f.write(text.replace(d.db, os.path.join(d.dir, "no-such-folder", "orvik.mdb")))
        out = open(d.output, "ab")
        try:
            p = subprocess.run([ftpd.HALYARD], env=d.env, stdout=out, stderr=subprocess.STDOUT,
                               stdin=subprocess.DEVNULL, timeout=60)
        finally:
            out.close()
        self.assertIn("STOPPED (exit code 1066, service-specific code 10040)", d.output_text())
        # A shell or a supervisor sees the failed start in the exit status too.
        self.assertNotEqual(p.returncode, 0)
        self.assertIn(124, d.event_ids())
        self.assertNotIn(100, d.event_ids())
        self.assertIn("TestDBConnection Failed!", d.log_text())

    def test_statistics_map_and_the_ordered_shutdown(self):
        d = self.daemon()
        d.start()
        path = self.map_path(d)
        d.wait_for(lambda: os.path.exists(path), what="the statistics map")
        self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), 0o660)
        with open(path, "rb") as f:
            view = mmap.mmap(f.fileno(), 0, access=mmap.ACCESS_READ)
        self.addCleanup(view.close)
        self.assertEqual(len(view), MAP_SIZE)

        def text(offset, size):
            return view[offset:offset + size].split(b"\0")[0].decode("cp1252")

        def integer(offset):
            return struct.unpack_from("<i", view, offset)[0]

        d.wait_for(lambda: integer(0x3400) == 0, what="the on-line flag")
        self.assertEqual(text(0x1400, 8192), "127.0.0.1:%d" % d.port)
        self.assertTrue(text(0x0400, 1024).startswith("Version "))
        self.assertEqual(text(0x0C00, 1024), d.home + "/")
        self.assertEqual(integer(0x342C), 1)
        start = struct.unpack_from("<d", view, 0x3424)[0]
        self.assertGreater(start, 40000.0)
        client = d.connect()
        self.addCleanup(client.close)

        self.assertEqual(d.stop(), 0)
        # The stop ended the open session: the client reads the end of its connection (or a
        # reset, when the greeting was still unread).
        client.settimeout(10)
        try:
            while client.recv(4096):
                pass
        except ConnectionResetError:
            pass
        self.assertEqual(integer(0x3400), 1)
        self.assertFalse(os.path.exists(path))
        log = d.log_text()
        self.assertIn("FTP Server Session Stopped.", log)
        self.assertLess(log.index("Listener closed on 127.0.0.1:%d" % d.port), log.index("FTP Server Session Stopped."))
        rows = d.sql("SELECT SESSION_START, SESSION_STOP FROM ServerLogs")
        self.assertEqual(len(rows), 1)
        self.assertLessEqual(rows[0][0], rows[0][1])
        self.assertEqual(d.event_ids()[-1], 101)


if __name__ == "__main__":
    unittest.main()
