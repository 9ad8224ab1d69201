"""The cipher suites the daemon accepts over TLS 1.2, probed with openssl s_client -starttls ftp
against an RSA certificate (the one key type with which static RSA key exchange is possible):
suites without forward secrecy or with CBC and SHA-1 are refused, ECDHE with AES-GCM or
ChaCha20-Poly1305 is accepted, and STAT says what was negotiated."""
import base64
import hashlib
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from ftpd import Daemon  # noqa: E402
from test_tls import install_certificate  # noqa: E402


def make_rsa_certificate(folder):
    key = os.path.join(folder, "rsa.key")
    cert = os.path.join(folder, "rsa.crt")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert,
                    "-days", "2", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"],
                   check=True, capture_output=True, timeout=120)
    der = subprocess.run(["openssl", "x509", "-in", cert, "-outform", "DER"], check=True,
                         capture_output=True, timeout=60).stdout
    return cert, key, base64.b64encode(hashlib.sha1(der).digest()).decode().rstrip("=")


class CipherSuiteTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="orvik-ciphers-")
        try:
            cls.cert, key, thumbprint = make_rsa_certificate(cls.tmp)

            def setup(d):
                install_certificate(d, cls.cert, key)
                d.add_account("alice", "secret")
            cls.d = Daemon.prepared(setup, server_settings={"SERVER_CERT": thumbprint, "BAN_LOGIN_FAILURES": 0,
                                                            "BAN_HAMMERING_IPS": 0})
        except Exception:
            shutil.rmtree(cls.tmp, ignore_errors=True)
            raise

    @classmethod
    def tearDownClass(cls):
        cls.d.close()
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def s_client(self, cipher):
        """A TLS 1.2 session offering only `cipher` (the client's own security level lowered, so
        that only the server decides); answers (handshake completed, output)."""
        run = subprocess.run(
            ["openssl", "s_client", "-connect", "127.0.0.1:%d" % self.d.port, "-starttls", "ftp", "-tls1_2",
             "-cipher", cipher + ":@SECLEVEL=0", "-CAfile", self.cert, "-crlf", "-ign_eof"],
            input=b"USER alice\nPASS secret\nSTAT\nQUIT\n", capture_output=True, timeout=60)
        out = run.stdout.decode("latin-1") + run.stderr.decode("latin-1")
        return "221 Goodbye." in out, out

    def test_static_rsa_and_cbc_sha1_suites_are_refused(self):
        for cipher in ("AES128-SHA", "AES256-SHA", "AES128-GCM-SHA256", "AES256-GCM-SHA384",
                       "ECDHE-RSA-AES128-SHA", "ECDHE-RSA-AES256-SHA", "AES128-SHA256"):
            with self.subTest(cipher=cipher):
                completed, out = self.s_client(cipher)
                self.assertFalse(completed, out)
                self.assertNotIn("230 User logged in", out)

    def test_ecdhe_with_aead_is_accepted_and_shown_by_stat(self):
        for cipher, shown in (("ECDHE-RSA-AES128-GCM-SHA256", "Cipher: AES 128-bit encryption algorithm, 128 bits"),
                              ("ECDHE-RSA-AES256-GCM-SHA384", "Cipher: AES 256-bit encryption algorithm, 256 bits"),
                              ("ECDHE-RSA-CHACHA20-POLY1305", "Cipher: ")):
            with self.subTest(cipher=cipher):
                completed, out = self.s_client(cipher)
                self.assertTrue(completed, out)
                self.assertIn("Cipher is " + cipher, out)
                self.assertIn("Protocol: Transport Layer Security 1.2 server-side", out)
                self.assertIn(shown, out)
                self.assertIn("Exchange: Ephemeral elliptic curve Diffie-Hellman key exchange", out)


if __name__ == "__main__":
    unittest.main()
