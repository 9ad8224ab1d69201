"""Connections that never log in lock nobody out: only logged-in sessions count against the
server's user limit, and connections waiting for their login are limited per address (config.xml
SYSTEM/PreLoginConnectionsPerAddress, 10 by default)."""
import ftplib
import os
import resource
import socket
import unittest

from ftpd import Daemon

SILENT = "127.0.0.2"
COUNT = 200


def first_line(s):
    """The first reply line, or b"" when the connection closes without one."""
    data = b""
    while not data.endswith(b"\r\n"):
        try:
            chunk = s.recv(512)
        except ConnectionResetError:
            break
        if not chunk:
            break
        data += chunk
    return data


def open_silent(d, count, source=SILENT):
    """count connections from source that send nothing; answers them with their first lines."""
    out = []
    try:
        for _ in range(count):
            s = socket.create_connection((d.host, d.port), timeout=30, source_address=(source, 0))
            out.append(s)
        return [(s, first_line(s)) for s in out]
    except Exception:
        for s in out:
            s.close()
        raise


def close_all(pairs):
    for s, _ in pairs:
        s.close()


class SilentConnectionsTest(unittest.TestCase):
    def setUp(self):
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        if soft < COUNT + 200:
            resource.setrlimit(resource.RLIMIT_NOFILE, (min(COUNT + 200, hard), hard))
            self.addCleanup(resource.setrlimit, resource.RLIMIT_NOFILE, (soft, hard))

    def start(self, system_attributes=""):
        d = Daemon(server_settings={"BAN_LOGIN_FAILURES": 0, "BAN_HAMMERING_IPS": 0,
                                    "USE_SERVER_MAX": 1, "SERVER_MAX_USERS": 2})
        self.addCleanup(d.close)
        if system_attributes:
            d.add_system_attributes(system_attributes)
        d.add_account("alice", "secret")
        d.start()
        return d

    def login(self, d):
        f = d.ftp(timeout=30)
        self.addCleanup(f.close)
        return f, f.login("alice", "secret")

    def test_silent_connections_leave_logins_served(self):
        d = self.start()
        silent = open_silent(d, COUNT)
        self.addCleanup(close_all, silent)
        lines = [line for _, line in silent]
        self.assertEqual(sum(line.startswith(b"220 ") for line in lines), 10, lines[:12])
        self.assertTrue(all(line.startswith(b"220 ") or line.startswith(b"421 ") for line in lines), lines)

        # Logins from another address are served, up to the server's limit of logged-in users.
        _, reply = self.login(d)
        self.assertTrue(reply.startswith("230"), reply)
        _, reply = self.login(d)
        self.assertTrue(reply.startswith("230"), reply)
        with self.assertRaises(ftplib.error_perm) as refused:
            self.login(d)
        self.assertIn("Server is full", str(refused.exception))

        # A waiting connection that goes makes room for another from its address.
        admitted = [s for s, line in silent if line.startswith(b"220 ")]
        admitted[0].close()

        def another_admitted():
            (s, line), = open_silent(d, 1)
            s.close()
            return line.startswith(b"220 ")
        d.wait_for(another_admitted, timeout=30, what="a place for the address")

    def test_limit_follows_the_configuration(self):
        d = self.start('PreLoginConnectionsPerAddress="3"')
        silent = open_silent(d, 6)
        self.addCleanup(close_all, silent)
        # Admissions run side by side: which three are served is not fixed, how many is.
        self.assertEqual(sorted(line[:4] for _, line in silent), [b"220 "] * 3 + [b"421 "] * 3)
        # A session that has logged in no longer waits: its address gets its place back.
        f = ftplib.FTP(timeout=30)
        self.addCleanup(f.close)
        with self.assertRaises(ftplib.error_temp):
            f.connect(d.host, d.port, source_address=(SILENT, 0))
        waiting = next(s for s, line in silent if line.startswith(b"220 "))
        waiting.sendall(b"USER alice\r\n")
        self.assertTrue(first_line(waiting).startswith(b"331"))
        waiting.sendall(b"PASS secret\r\n")
        self.assertTrue(first_line(waiting).startswith(b"230"))
        f = ftplib.FTP(timeout=30)
        self.addCleanup(f.close)
        f.connect(d.host, d.port, source_address=(SILENT, 0))
        self.assertTrue(f.getwelcome().startswith("220"))


if __name__ == "__main__":
    unittest.main()
