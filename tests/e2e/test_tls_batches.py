"""Protected downloads gathered from many file blocks into large sends, against the real daemon on
loopback: files that end on, just before and just after a block or a send's boundary, from the
start and after "REST", arrive whole and byte for byte with 226, through one send buffer and
through several, with a block size that divides a send and one that does not. "STAT" says where
the records are made."""
import ftplib
import os
import shutil
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from ftpd import Daemon  # noqa: E402
from test_tls import client_context, install_certificate, make_certificate  # noqa: E402

BATCH = 256 << 10
SIZES = [1, 4999, 5000, 8191, 8192, 8193, BATCH - 1, BATCH, BATCH + 1, 3 * BATCH + 5 * 8192 + 7]
OFFSETS = [0, 1, 8192, BATCH + 3]
LAYOUTS = [{"SEND_BUFFERS": 1, "SEND_BUFFER_SIZE": 8192}, {"SEND_BUFFERS": 3, "SEND_BUFFER_SIZE": 5000}]


class ProtectedBatchesTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="orvik-tlsbatches-")
        cls.cert, cls.key, cls.thumbprint = make_certificate(cls.tmp)
        cls.ctx = client_context(cls.cert)
        cls.content = {size: os.urandom(size) for size in SIZES}

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def daemon(self, layout):
        def setup(d):
            home = d.add_account("alice", "secret")["home"]
            install_certificate(d, self.cert, self.key)
            for size, data in self.content.items():
                with open(os.path.join(home, "f%d.bin" % size), "wb") as f:
                    f.write(data)
        settings = {"SERVER_CERT": self.thumbprint, "BAN_LOGIN_FAILURES": 0, "BAN_HAMMERING_IPS": 0}
        settings.update(layout)
        d = Daemon.prepared(setup, server_settings=settings)
        self.addCleanup(d.close)
        return d

    def test_every_size_and_offset_arrives_whole(self):
        for layout in LAYOUTS:
            d = self.daemon(layout)
            ftp = ftplib.FTP_TLS(context=self.ctx, timeout=30)
            ftp.connect(d.host, d.port)
            self.addCleanup(ftp.close)
            ftp.login("alice", "secret")
            ftp.prot_p()
            for size in SIZES:
                for offset in OFFSETS:
                    if offset >= size:
                        continue
                    with self.subTest(layout=layout, size=size, offset=offset):
                        parts = []
                        reply = ftp.retrbinary("RETR f%d.bin" % size, parts.append, rest=offset or None)
                        self.assertTrue(reply.startswith("226"), reply)
                        data = b"".join(parts)
                        self.assertEqual(len(data), size - offset)
                        self.assertTrue(data == self.content[size][offset:], "the bytes differ")

    def test_stat_holds_its_own_lines_and_the_log_names_the_record_layer(self):
        d = self.daemon(LAYOUTS[0])
        ftp = ftplib.FTP_TLS(context=self.ctx, timeout=30)
        ftp.connect(d.host, d.port)
        self.addCleanup(ftp.close)
        ftp.login("alice", "secret")
        ftp.prot_p()
        self.assertTrue(ftp.retrbinary("RETR f8193.bin", lambda block: None).startswith("226"))
        ftp.putcmd("STAT")
        status = ftp.getmultiline()
        # The status ends with the protection line; where the records are made is said once,
        # in the server log at start-up.
        self.assertIn("\n    Transfer Channel Protection: PRIVATE\n211 ", status)
        self.assertNotIn("Records", status)
        self.assertIn("Kernel TLS is not in use: protected connections are encrypted by user-space TLS",
                      d.log_text())


if __name__ == "__main__":
    unittest.main()
