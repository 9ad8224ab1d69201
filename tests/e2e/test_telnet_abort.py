"""ABOR behind the Telnet "interrupt process" and "synch" sequence, as RFC 959 asks clients to
send it, during a running download: raw sequences over ftplib's control socket, and lftp's own
abort of a get."""
import ftplib
import os
import shutil
import socket
import subprocess
import tempfile
import time
import unittest

from ftpd import Daemon

PASSWORD = "pw"
IAC, IP, DM, WILL = b"\xff", b"\xf4", b"\xf2", b"\xfb"
ABORTED = "426 Abort initiated by control connection [REF: D0162B0CF6D6]"
ABOR_DONE = "226 ABOR command successful."


class TelnetAbort(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        def prepare(d):
            cls.home = d.add_account("alice", PASSWORD)["home"]
            # Too large to fit in the socket buffers: the download still runs when the client
            # stops reading. Sparse, so it costs nothing.
            with open(os.path.join(cls.home, "huge.bin"), "wb") as f:
                f.truncate(1024 * 1024 * 1024)
        cls.d = Daemon.prepared(prepare)

    @classmethod
    def tearDownClass(cls):
        cls.d.close()

    def login(self):
        ftp = self.d.ftp(timeout=30)
        self.addCleanup(ftp.close)
        ftp.login("alice", PASSWORD)
        ftp.voidcmd("TYPE I")
        return ftp

    def test_abor_after_interrupt_and_synch_stops_the_download(self):
        def bsd_style(s):
            # The synch's IAC as urgent data, the data mark and the command behind it.
            s.sendall(IAC + IP)
            s.send(IAC, socket.MSG_OOB)
            s.sendall(DM + b"ABOR\r\n")

        def in_one_piece(s):
            s.sendall(IAC + IP + IAC + DM + b"ABOR\r\n")

        def byte_by_byte(s):
            s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            for b in IAC + IP + IAC + DM + IAC + WILL + b"\x01" + b"ABOR\r\n":
                s.sendall(bytes([b]))
                time.sleep(0.01)

        for send in (bsd_style, in_one_piece, byte_by_byte):
            with self.subTest(client=send.__name__):
                ftp = self.login()
                data = ftp.transfercmd("RETR huge.bin")
                data.recv(1024)  # the transfer runs; the client stops reading
                send(ftp.sock)
                self.assertEqual(ftp.getline(), ABORTED)
                self.assertEqual(ftp.getline(), ABOR_DONE)
                data.close()
                # The session goes on, and a Telnet command inside a line is no part of it.
                self.assertEqual(ftp.sendcmd("NOOP"), "200 Command okay.")
                ftp.sock.sendall(b"NO" + IAC + IP + b"OP\r\n")
                self.assertEqual(ftp.getresp(), "200 Command okay.")

    def test_a_doubled_iac_is_the_byte_255_of_an_ansi_name(self):
        with socket.create_connection((self.d.host, self.d.port), timeout=30) as s:
            f = s.makefile("rb")

            def reply(line):
                s.sendall(line)
                return f.readline()

            self.assertTrue(f.readline().startswith(b"220 "))
            self.assertTrue(reply(b"USER alice\r\n").startswith(b"331 "))
            self.assertTrue(reply(b"PASS %s\r\n" % PASSWORD.encode()).startswith(b"230 "))
            # "x" and the Windows-1252 letter 0xFF (y with diaeresis), escaped as RFC 959 asks.
            self.assertTrue(reply(b"MKD x" + IAC + IAC + b"\r\n").startswith(b'257 "/x'))
            self.assertTrue(os.path.isdir(os.path.join(self.home, "x\u00ff")))
            self.assertTrue(reply(b"RMD x" + IAC + IAC + b"\r\n").startswith(b"250 "))
            self.assertFalse(os.path.exists(os.path.join(self.home, "x\u00ff")))

    def test_lftp_aborts_its_own_get(self):
        lftp = shutil.which("lftp")
        if not lftp:
            self.skipTest("lftp is not installed")
        work = tempfile.mkdtemp(prefix="orvik-lftp-")
        self.addCleanup(shutil.rmtree, work, True)
        debug = os.path.join(work, "debug.txt")
        # A slow get, killed by lftp itself while it runs; lftp then aborts it with ABOR behind
        # IAC IP IAC DM (its default), and the session goes on with a listing.
        script = ("set cmd:interactive false; set net:max-retries 1; set net:timeout 20; "
                  "set ftp:passive-mode true; set ftp:use-telnet-iac true; set ftp:use-abor true; "
                  "set net:limit-rate 100000; set xfer:clobber true; "
                  "debug -o %s -t 9; open -u alice,%s ftp://127.0.0.1:%d; "
                  "get huge.bin -o %s/out.bin & sleep 5; kill all; sleep 2; cls -1 /; quit"
                  % (debug, PASSWORD, self.d.port, work))
        result = subprocess.run([lftp, "-c", script], capture_output=True, timeout=120, cwd=work,
                                stdin=subprocess.DEVNULL)
        with open(debug, errors="replace") as f:
            log = f.read()
        self.assertIn("<--- " + ABORTED, log, result.stdout + result.stderr)
        self.assertIn("<--- " + ABOR_DONE, log)
        self.assertIn(b"huge.bin", result.stdout)
        self.assertLess(os.path.getsize(os.path.join(work, "out.bin")), 1024 * 1024 * 1024)


if __name__ == "__main__":
    unittest.main()
