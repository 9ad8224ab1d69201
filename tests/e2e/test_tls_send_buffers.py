"""Protected downloads through several send buffers, against the real daemon on loopback: with
SEND_BUFFERS 4 and PROT P every download of a large file arrives whole and byte for byte, and the
226 reply comes only after its last byte."""
import ftplib
import hashlib
import os
import shutil
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from ftpd import Daemon  # noqa: E402
from test_tls import client_context, install_certificate, make_certificate  # noqa: E402

SIZE = 64 << 20
DOWNLOADS = 20


class ProtectedSendBuffersTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="orvik-sendbuffers-")
        try:
            cls.cert, key, thumbprint = make_certificate(cls.tmp)
            cls.ctx = client_context(cls.cert)
            digest = hashlib.sha256()

            def setup(d):
                home = d.add_account("alice", "secret")["home"]
                install_certificate(d, cls.cert, key)
                # Every block differs from the others, so that a lost or repeated one shows.
                with open(os.path.join(home, "big.bin"), "wb") as f:
                    for block in range(SIZE // (1 << 20)):
                        chunk = hashlib.sha256(b"%d" % block).digest() * ((1 << 20) // 32)
                        digest.update(chunk)
                        f.write(chunk)
            cls.d = Daemon.prepared(setup, server_settings={"SERVER_CERT": thumbprint, "SEND_BUFFERS": 4,
                                                            "BAN_LOGIN_FAILURES": 0, "BAN_HAMMERING_IPS": 0})
            cls.expected = digest.hexdigest()
        except Exception:
            shutil.rmtree(cls.tmp, ignore_errors=True)
            raise

    @classmethod
    def tearDownClass(cls):
        cls.d.close()
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def test_every_protected_download_arrives_whole(self):
        ftp = ftplib.FTP_TLS(context=self.ctx, timeout=120)
        ftp.connect(self.d.host, self.d.port)
        self.addCleanup(ftp.close)
        ftp.login("alice", "secret")
        ftp.prot_p()
        for n in range(DOWNLOADS):
            with self.subTest(download=n):
                digest = hashlib.sha256()
                size = [0]

                def take(block):
                    digest.update(block)
                    size[0] += len(block)
                reply = ftp.retrbinary("RETR big.bin", take, blocksize=1 << 20)
                self.assertTrue(reply.startswith("226"), reply)
                self.assertEqual(size[0], SIZE)
                self.assertEqual(digest.hexdigest(), self.expected)


if __name__ == "__main__":
    unittest.main()
