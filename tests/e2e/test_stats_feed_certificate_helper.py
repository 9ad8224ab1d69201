"""The automation server's certificate helper against certificates made with openssl in the
FTP service's certificate store: hash IDs (the unpadded Base64 of the SHA-1 fingerprint), names
(an empty one among them), an empty store and a path-like store name refused; a hash ID from the
helper put into SERVER_CERT makes the FTP service serve that certificate over TLS."""
import base64
import ftplib
import hashlib
import json
import os
import ssl
import subprocess
import unittest

from bowsprit_host import CALL, BowspritHost
from ftpd import Daemon


def openssl(*args):
    return subprocess.run(["openssl", *args], check=True, capture_output=True, timeout=60).stdout


def make_certificate(folder, stem, subject, with_key=True):
    """A self-signed certificate (with its key in the same PEM file when asked); answers its path."""
    key, cert = os.path.join(folder, stem + ".key.tmp"), os.path.join(folder, stem + ".crt.tmp")
    openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", key,
            "-out", cert, "-days", "2", "-subj", subject, "-addext", "subjectAltName=IP:127.0.0.1")
    pem = os.path.join(folder, stem + ".pem")
    with open(pem, "wb") as out:
        for part in (cert, key) if with_key else (cert,):
            with open(part, "rb") as f:
                out.write(f.read())
    os.unlink(key)
    os.unlink(cert)
    return pem


def hash_id(pem):
    """The unpadded Base64 of the SHA-1 fingerprint openssl prints."""
    line = openssl("x509", "-noout", "-fingerprint", "-sha1", "-in", pem).decode().strip()
    digest = bytes.fromhex(line.split("=", 1)[1].replace(":", ""))
    return base64.b64encode(digest).decode().rstrip("=")


class CertificateHelperTest(unittest.TestCase):
    def setUp(self):
        self.d = Daemon(server_settings={"BAN_LOGIN_FAILURES": 0, "BAN_HAMMERING_IPS": 0})
        self.addCleanup(self.d.close)
        self.d.add_account("alice", "secret")
        stores = os.path.join(self.d.home, "Certificates")
        my = os.path.join(stores, "MY")
        os.makedirs(my)
        os.makedirs(os.path.join(stores, "EMPTY"))
        self.first = make_certificate(my, "a-first", "/CN=127.0.0.1/O=Orvik Test")
        self.second = make_certificate(my, "b-second", "/CN=127.0.0.1/OU=Second")
        self.nameless = make_certificate(my, "c-nameless", "/C=DE", with_key=False)
        # A store beside the store folder, that a path-like name would reach.
        outside = os.path.join(self.d.home, "MY")
        os.makedirs(outside)
        make_certificate(outside, "outside", "/CN=Outside")
        self.host = BowspritHost(home=self.d.home, state=self.d.state)
        self.addCleanup(self.host.close)

    def calls(self, script):
        r = subprocess.run([CALL, "--json"], input="create h Bowsprit.CertificateHelper\n" + script,
                           env=self.host.env, capture_output=True, text=True, timeout=120)
        self.assertEqual(r.returncode, 0, r.stderr)
        out = [json.loads(line) for line in r.stdout.splitlines()]
        self.assertEqual(out[0]["hr"], "0x00000000")
        for o in out:
            self.assertEqual(o["hr"], "0x00000000", out)
        return [o.get("value") for o in out[1:]]

    def test_hash_ids_names_and_refused_stores(self):
        ids = {pem: hash_id(pem) for pem in (self.first, self.second, self.nameless)}
        before, opened, listed = self.calls('call h GetHashIDs\ncall h Open "MY"\ncall h GetHashIDs\n')
        self.assertEqual((before, opened), ([], -1))
        self.assertEqual(sorted(e["value"] for e in listed), sorted(ids.values()))
        for value in ids.values():
            self.assertEqual(len(value), 27)
        names = self.calls('call h Open "MY"\n' + "".join('call h GetCertificateName "%s"\n' % ids[p] for p in
                                                          (self.first, self.second, self.nameless)))
        self.assertEqual(names, [-1, "127.0.0.1", "127.0.0.1", ""])
        # An empty store, a missing one and names that are no plain store name open nothing and
        # leave the list empty.
        for name in ("EMPTY", "NOSUCH", "../MY", "", "..", "MY/../MY"):
            opened, listed, name_of = self.calls('call h Open "MY"\ncall h Open "%s"\ncall h GetHashIDs\n'
                                                 'call h GetCertificateName "%s"\n' % (name, ids[self.first]))[1:]
            self.assertEqual((opened, listed, name_of), (0, [], ""), name)
        self.assertFalse(os.path.exists(os.path.join(self.d.home, "Certificates", "NOSUCH")))

    def test_a_hash_id_from_the_helper_selects_the_served_certificate(self):
        _, listed = self.calls('call h Open "MY"\ncall h GetHashIDs\n')
        chosen = hash_id(self.second)
        self.assertIn(chosen, [e["value"] for e in listed])
        self.d.set_server(SERVER_CERT=chosen)
        self.d.start()
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        ctx.load_verify_locations(self.second)
        ftp = ftplib.FTP_TLS(context=ctx, timeout=30)
        try:
            ftp.connect(self.d.host, self.d.port)
            ftp.auth()
            der = ftp.sock.getpeercert(binary_form=True)
            ftp.login("alice", "secret")
            ftp.quit()
        finally:
            ftp.close()
        self.assertEqual(base64.b64encode(hashlib.sha1(der).digest()).decode().rstrip("="), chosen)
        self.assertNotEqual(chosen, hash_id(self.first))


if __name__ == "__main__":
    unittest.main()
