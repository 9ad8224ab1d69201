"""FTP over TLS against the real daemon on loopback: AUTH, PBSZ, PROT and CCC, the protected
control connection (records split and joined across reads, a command sent with the client's last
handshake message, the client's close notification), the secure-login rule, and real clients
(python3's ftplib, openssl s_client, curl, lftp). The test makes its own certificate with openssl
in its temporary folder and puts it in the daemon's certificate store."""
import base64
import ftplib
import hashlib
import io
import os
import socket
import ssl
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from ftpd import Daemon  # noqa: E402

CONTENT = bytes(range(256)) * 4096 + b"tail"


def make_certificate(folder):
    """A self-signed certificate for 127.0.0.1 with its key; answers (PEM path, thumbprint)."""
    key = os.path.join(folder, "server.key")
    cert = os.path.join(folder, "server.crt")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                    "-nodes", "-keyout", key, "-out", cert, "-days", "2", "-subj", "/CN=127.0.0.1",
                    "-addext", "subjectAltName=IP:127.0.0.1"],
                   check=True, capture_output=True, timeout=60)
    der = subprocess.run(["openssl", "x509", "-in", cert, "-outform", "DER"], check=True,
                         capture_output=True, timeout=60).stdout
    thumbprint = base64.b64encode(hashlib.sha1(der).digest()).decode().rstrip("=")
    return cert, key, thumbprint


def install_certificate(d, cert, key):
    """The certificate and its key as one PEM file of the daemon's "MY" store."""
    store = os.path.join(d.home, "Certificates", "MY")
    os.makedirs(store, exist_ok=True)
    with open(os.path.join(store, "server.pem"), "wb") as out:
        for part in (cert, key):
            with open(part, "rb") as f:
                out.write(f.read())


def client_context(cafile, version=None):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.load_verify_locations(cafile)
    if version:
        ctx.minimum_version = ctx.maximum_version = version
    return ctx


class Control:
    """A control connection spoken line by line, in clear text or through TLS."""

    def __init__(self, d, timeout=10):
        self.sock = d.connect(timeout=timeout)
        self.channel = self.sock
        self.pending = b""
        self.greeting = self.reply()

    def send(self, line):
        self.channel.sendall(line.encode() + b"\r\n")

    def line(self):
        while b"\r\n" not in self.pending:
            data = self.channel.recv(4096)
            if not data:
                raise EOFError("connection closed")
            self.pending += data
        line, self.pending = self.pending.split(b"\r\n", 1)
        return line.decode("latin-1")

    def reply(self):
        """One whole reply (the lines of a multi-line reply joined with LF)."""
        first = self.line()
        lines = [first]
        if first[3:4] == "-":
            while not (lines[-1][:3] == first[:3] and lines[-1][3:4] == " "):
                lines.append(self.line())
        return "\n".join(lines)

    def cmd(self, line):
        self.send(line)
        return self.reply()

    def secure(self, ctx):
        assert not self.pending
        self.channel = ctx.wrap_socket(self.sock, server_hostname="127.0.0.1")

    def close(self):
        try:
            self.channel.close()
        except OSError:
            pass


class MemoryTLS:
    """A TLS client over memory buffers: the test decides which bytes go out in which send."""

    def __init__(self, sock, ctx):
        self.sock = sock
        self.incoming, self.outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
        self.tls = ctx.wrap_bio(self.incoming, self.outgoing, server_hostname="127.0.0.1")

    def step(self):
        """One handshake step; True once the handshake is complete."""
        try:
            self.tls.do_handshake()
            return True
        except ssl.SSLWantReadError:
            return False

    def receive(self):
        data = self.sock.recv(65536)
        if not data:
            raise EOFError("connection closed")
        self.incoming.write(data)

    def handshake(self, keep_last_flight=False):
        """Runs the handshake; with keep_last_flight the client's last handshake bytes stay unsent
        (answered for the caller to send)."""
        first = self.step()
        while not first:
            self.sock.sendall(self.outgoing.read())
            self.receive()
            first = self.step()
        last = self.outgoing.read()
        if keep_last_flight:
            return last
        self.sock.sendall(last)
        return b""

    def write(self, data):
        self.tls.write(data)
        return self.outgoing.read()

    def read_lines(self, count):
        """`count` reply lines, decrypted."""
        text = b""
        while text.count(b"\r\n") < count:
            try:
                text += self.tls.read(65536)
            except ssl.SSLWantReadError:
                self.receive()
        return text.decode("latin-1").split("\r\n")[:count]


class TLSCommon:
    """Shared by the test classes: a certificate made once per class."""

    @classmethod
    def make_daemon(cls, server_settings=None, with_certificate=True, prepare=None):
        settings = {"BAN_LOGIN_FAILURES": 0, "BAN_HAMMERING_IPS": 0}
        if with_certificate:
            settings["SERVER_CERT"] = cls.thumbprint
        settings.update(server_settings or {})

        def setup(d):
            if with_certificate:
                install_certificate(d, cls.cert, cls.key)
            cls.alice = d.add_account("alice", "secret")
            d.add_account("secure", "secret", settings={"IDLE_TIMEOUT": 300, "FORCE_SSL_LOGIN": 1})
            if prepare:
                prepare(d)
        return Daemon.prepared(setup, server_settings=settings)

    @classmethod
    def setUpCertificate(cls):
        cls.tmp = tempfile.mkdtemp(prefix="orvik-tls-")
        cls.cert, cls.key, cls.thumbprint = make_certificate(cls.tmp)
        cls.ctx = client_context(cls.cert)

    @classmethod
    def tearDownCertificate(cls):
        import shutil
        shutil.rmtree(cls.tmp, ignore_errors=True)


class ControlTLSTest(TLSCommon, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.setUpCertificate()
        try:
            cls.d = cls.make_daemon()
        except Exception:
            cls.tearDownCertificate()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.d.close()
        cls.tearDownCertificate()

    def control(self):
        c = Control(self.d)
        self.addCleanup(c.close)
        return c

    def secured(self, mechanism="TLS", ctx=None):
        c = self.control()
        self.assertEqual(c.cmd("AUTH " + mechanism), "234 Negotiating secure session...")
        c.secure(ctx or self.ctx)
        return c

    def test_security_commands_in_clear_text(self):
        cases = [
            ("AUTH", "501 Syntax error in parameters or arguments."),
            ("AUTH KERBEROS_V4", "504 Command not implemented for that parameter."),
            ("PBSZ 0", "503 Secure session not established."),
            ("PROT P", "503 Secure session not established."),
            ("PROT C", "503 Secure session not established."),
            ("PROT", "501 Syntax error in parameters or arguments."),
            ("PROT X", "504 Command not implemented for that parameter."),
            ("CCC", "503 Bad sequence of commands."),
        ]
        c = self.control()
        for line, expected in cases:
            with self.subTest(line=line):
                self.assertEqual(c.cmd(line), expected)
        # None of them changed the session: a login in clear text still works.
        self.assertEqual(c.cmd("USER alice"), "331 User name okay, need password.")
        self.assertTrue(c.cmd("PASS secret").startswith("230"))

    def test_security_commands_over_tls(self):
        for mechanism in ("TLS", "tls-c", "SSL", "Tls-P"):
            with self.subTest(mechanism=mechanism):
                c = self.secured(mechanism)
                self.assertEqual(c.cmd("PBSZ 0"), "200 Command okay.")
                self.assertEqual(c.cmd("PROT P"), "200 Command okay.")
                self.assertEqual(c.cmd("PROT C"), "200 Command okay.")
                self.assertEqual(c.cmd("PROT S"), "534 Request denied for policy reasons.")
                self.assertEqual(c.cmd("PROT E"), "534 Request denied for policy reasons.")
                self.assertEqual(c.cmd("PROT Q"), "504 Command not implemented for that parameter.")
                self.assertEqual(c.cmd("PROT C"), "200 Command okay.")
                # A protected connection is never given up for a new negotiation in clear text.
                self.assertEqual(c.cmd("AUTH TLS"), "534 Request denied for policy reasons.")
                self.assertEqual(c.cmd("USER alice"), "331 User name okay, need password.")
                self.assertTrue(c.cmd("PASS secret").startswith("230"))
                self.assertEqual(c.cmd("CCC"), "534 Clearing the command channel is not supported.")
                # Still encrypted after the refusal.
                self.assertTrue(c.cmd("PWD").startswith("257"))
                status = c.cmd("STAT")
                self.assertRegex(status, r"\n    Protocol: Transport Layer Security 1\.[23] server-side\n")
                self.assertIn("\n    Transfer Channel Protection: CLEAR\n", status)
                self.assertNotIn("Unknown", status)
                self.assertEqual(c.cmd("QUIT"), "221 Goodbye.")

    def test_secure_login_rule(self):
        clear = self.control()
        self.assertEqual(clear.cmd("USER secure"), "331 User name okay, need password.")
        self.assertEqual(clear.cmd("PASS secret"),
                         "530 Login failed. Use a secure login (SSL or TLS) to log into this account.")
        tls = self.secured()
        self.assertEqual(tls.cmd("USER secure"), "331 User name okay, need password.")
        self.assertTrue(tls.cmd("PASS secret").startswith("230"))

    def test_ftplib_session_over_tls(self):
        ftp = ftplib.FTP_TLS(context=self.ctx, timeout=10)
        ftp.connect(self.d.host, self.d.port)
        try:
            ftp.login("secure", "secret")
            self.assertIsInstance(ftp.sock, ssl.SSLSocket)
            self.assertIn(ftp.sock.version(), ("TLSv1.2", "TLSv1.3"))
            self.assertEqual(ftp.prot_p(), "200 Command okay.")
            self.assertEqual(ftp.pwd(), "/")
            self.assertIn("PRIVATE", ftp.sendcmd("STAT"))
            ftp.quit()
        finally:
            ftp.close()

    def test_both_protocol_versions(self):
        for version in (ssl.TLSVersion.TLSv1_2, ssl.TLSVersion.TLSv1_3):
            with self.subTest(version=version):
                c = self.secured(ctx=client_context(self.cert, version))
                self.assertEqual(c.channel.version(), version.name.replace("_", "."))
                self.assertEqual(c.cmd("USER alice"), "331 User name okay, need password.")

    def test_clear_text_behind_auth_is_not_taken_as_a_command(self):
        c = self.control()
        # Sent in clear text in the same segment as AUTH: it must neither be answered nor run
        # once the connection is protected.
        c.sock.sendall(b"AUTH TLS\r\nMKD injected\r\n")
        self.assertEqual(c.reply(), "234 Negotiating secure session...")
        c.secure(self.ctx)
        self.assertEqual(c.cmd("USER alice"), "331 User name okay, need password.")
        self.assertTrue(c.cmd("PASS secret").startswith("230"))
        self.assertFalse(os.path.exists(os.path.join(self.alice["home"], "injected")))

    def test_handshake_split_and_records_joined(self):
        for version in (ssl.TLSVersion.TLSv1_2, ssl.TLSVersion.TLSv1_3):
            with self.subTest(version=version):
                c = self.control()
                self.assertTrue(c.cmd("AUTH TLS").startswith("234"))
                m = MemoryTLS(c.sock, client_context(self.cert, version))
                # The ClientHello in two writes, apart in time.
                m.step()
                hello = m.outgoing.read()
                c.sock.sendall(hello[:7])
                time.sleep(0.2)
                c.sock.sendall(hello[7:])
                m.receive()
                m.handshake()
                # Two records in one segment: both commands are answered, in order.
                c.sock.sendall(m.write(b"USER alice\r\n") + m.write(b"NOOP\r\n"))
                self.assertEqual(m.read_lines(2), ["331 User name okay, need password.",
                                                   "503 Bad sequence of commands."])
                # One record split over two segments.
                record = m.write(b"PASS secret\r\n")
                c.sock.sendall(record[:3])
                time.sleep(0.2)
                c.sock.sendall(record[3:])
                self.assertTrue(m.read_lines(1)[0].startswith("230"))

    def test_command_sent_with_the_last_handshake_message(self):
        c = self.control()
        self.assertTrue(c.cmd("AUTH TLS").startswith("234"))
        m = MemoryTLS(c.sock, client_context(self.cert, ssl.TLSVersion.TLSv1_3))
        last = m.handshake(keep_last_flight=True)
        self.assertTrue(last)
        c.sock.sendall(last + m.write(b"USER alice\r\n"))
        self.assertEqual(m.read_lines(1), ["331 User name okay, need password."])

    def test_close_notify_with_a_command(self):
        c = self.control()
        self.assertTrue(c.cmd("AUTH TLS").startswith("234"))
        m = MemoryTLS(c.sock, self.ctx)
        m.handshake()
        c.sock.sendall(m.write(b"USER alice\r\n") + m.write(b"PASS secret\r\n"))
        self.assertTrue(m.read_lines(2)[1].startswith("230"))
        # A command and the close notification in one segment: the command still runs; then the
        # server ends its TLS session and the connection.
        m.tls.write(b"MKD closing\r\n")
        try:
            m.tls.unwrap()
        except ssl.SSLWantReadError:
            pass
        c.sock.sendall(m.outgoing.read())
        end = time.monotonic() + 10
        closed = False
        while time.monotonic() < end and not closed:
            data = c.sock.recv(65536)
            if not data:
                closed = True
            else:
                m.incoming.write(data)
        self.assertTrue(closed)
        with self.assertRaises(ssl.SSLZeroReturnError):
            while True:
                m.tls.read(65536)
        self.assertTrue(os.path.isdir(os.path.join(self.alice["home"], "closing")))

    def test_failed_handshake_closes_without_a_reply(self):
        c = self.control()
        self.assertTrue(c.cmd("AUTH TLS").startswith("234"))
        c.sock.sendall(b"USER alice\r\n")
        received = b""
        while True:
            data = c.sock.recv(4096)
            if not data:
                break
            received += data
        self.assertNotIn(b"331", received)
        self.d.wait_for(lambda: "Error negotiating secure session: " in self.d.log_text(),
                        what="the failed negotiation in the server log")

    def test_broken_peers_leave_the_server_serving(self):
        # A client that closes after AUTH, one that closes in the middle of the handshake, one
        # that sends garbage records after it.
        c = self.control()
        c.cmd("AUTH TLS")
        c.close()
        c = self.control()
        c.cmd("AUTH TLS")
        m = MemoryTLS(c.sock, self.ctx)
        m.step()
        c.sock.sendall(m.outgoing.read()[:20])
        c.close()
        c = self.control()
        c.cmd("AUTH TLS")
        m = MemoryTLS(c.sock, self.ctx)
        m.handshake()
        c.sock.sendall(b"\x17\x03\x03\x00\x10" + b"\x00" * 16)
        c.sock.settimeout(10)
        while c.sock.recv(4096):
            pass
        ok = self.secured()
        self.assertEqual(ok.cmd("USER alice"), "331 User name okay, need password.")

    def test_openssl_s_client_starttls(self):
        for flag, name in (("-tls1_2", "TLSv1.2"), ("-tls1_3", "TLSv1.3")):
            with self.subTest(version=name):
                run = subprocess.run(
                    ["openssl", "s_client", "-connect", "127.0.0.1:%d" % self.d.port, "-starttls", "ftp", flag,
                     "-CAfile", self.cert, "-verify_return_error", "-crlf", "-ign_eof"],
                    input=b"USER alice\nPASS secret\nPWD\nQUIT\n", capture_output=True, timeout=60)
                out = run.stdout.decode("latin-1")
                self.assertIn(name, out)
                self.assertIn("Verify return code: 0 (ok)", out)
                self.assertIn("331 User name okay, need password.", out)
                self.assertIn("257 \"/\"", out)
                self.assertIn("221 Goodbye.", out)

    def test_curl_requires_tls(self):
        with open(os.path.join(self.alice["home"], "curl.bin"), "wb") as f:
            f.write(CONTENT)
        run = subprocess.run(
            ["curl", "-sS", "--ssl-reqd", "--cacert", self.cert, "--max-time", "30", "-I",
             "-u", "alice:secret", "ftp://127.0.0.1:%d/curl.bin" % self.d.port],
            capture_output=True, timeout=60)
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertIn(b"Content-Length: %d" % len(CONTENT), run.stdout)

    def test_lftp_with_forced_tls(self):
        script = ("set ftp:ssl-force true; set ftp:ssl-allow true; set ssl:ca-file %s; "
                  "set net:max-retries 1; set net:timeout 15; "
                  "open -u alice,secret -p %d 127.0.0.1; quote PWD; quote STAT" % (self.cert, self.d.port))
        run = subprocess.run(["lftp", "-c", script], capture_output=True, timeout=90)
        out = run.stdout.decode("latin-1")
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertIn('257 "/"', out)
        self.assertIn("Protocol: Transport Layer Security", out)


class DataTLSTest(TLSCommon, unittest.TestCase):
    """Protected data channels: listings, downloads and uploads through TLS after PROT P or AUTH
    SSL, clear ones after PROT C, and a data connection that does not speak TLS."""

    @classmethod
    def setUpClass(cls):
        cls.setUpCertificate()
        try:
            cls.d = cls.make_daemon()
        except Exception:
            cls.tearDownCertificate()
            raise
        with open(os.path.join(cls.alice["home"], "big.bin"), "wb") as f:
            f.write(CONTENT)
        # A build without data connections has nothing to protect here yet.
        probe = ftplib.FTP()
        try:
            probe.connect(cls.d.host, cls.d.port, timeout=10)
            probe.login("alice", "secret")
            probe.sendcmd("PASV")
        except ftplib.error_perm as e:
            if str(e).startswith("502"):
                cls.d.close()
                cls.tearDownCertificate()
                raise unittest.SkipTest("this build has no data connections")
            raise
        finally:
            probe.close()

    @classmethod
    def tearDownClass(cls):
        cls.d.close()
        cls.tearDownCertificate()

    def ftps(self, user="alice"):
        ftp = ftplib.FTP_TLS(context=self.ctx, timeout=20)
        ftp.connect(self.d.host, self.d.port)
        self.addCleanup(ftp.close)
        ftp.login(user, "secret")
        return ftp

    def download(self, ftp, name):
        parts = []
        reply = ftp.retrbinary("RETR " + name, parts.append)
        return b"".join(parts), reply

    def test_protected_listing_download_and_upload(self):
        ftp = self.ftps()
        ftp.prot_p()
        data, reply = self.download(ftp, "big.bin")
        self.assertEqual(data, CONTENT)
        self.assertTrue(reply.startswith("226"), reply)
        upload = os.urandom(3 * 65536 + 17)
        self.assertTrue(ftp.storbinary("STOR up.bin", io.BytesIO(upload)).startswith("226"))
        with open(os.path.join(self.alice["home"], "up.bin"), "rb") as f:
            self.assertEqual(f.read(), upload)
        lines = []
        ftp.retrlines("LIST", lines.append)
        self.assertTrue(any(line.endswith(" big.bin") for line in lines), lines)
        self.assertIn("up.bin", ftp.nlst())
        # An empty file both ways.
        self.assertTrue(ftp.storbinary("STOR empty.bin", io.BytesIO(b"")).startswith("226"))
        self.assertEqual(self.download(ftp, "empty.bin")[0], b"")

    def test_auth_ssl_protects_data_without_prot(self):
        ftp = ftplib.FTP_TLS(context=self.ctx, timeout=20)
        ftp.connect(self.d.host, self.d.port)
        self.addCleanup(ftp.close)
        self.assertTrue(ftp.sendcmd("AUTH SSL").startswith("234"))
        ftp.sock = self.ctx.wrap_socket(ftp.sock, server_hostname="127.0.0.1")
        ftp.file = ftp.sock.makefile("r", encoding=ftp.encoding)
        ftp.login("alice", "secret")
        ftp._prot_p = True  # the level AUTH SSL chose; no PROT is sent
        self.assertEqual(self.download(ftp, "big.bin")[0], CONTENT)

    def test_prot_c_then_a_clear_transfer(self):
        ftp = self.ftps()
        ftp.prot_p()
        self.assertEqual(ftp.prot_c(), "200 Command okay.")
        self.assertEqual(self.download(ftp, "big.bin")[0], CONTENT)
        # AUTH TLS alone leaves data connections in clear text too.
        ftp2 = self.ftps()
        self.assertEqual(self.download(ftp2, "big.bin")[0], CONTENT)

    def test_data_connection_without_tls_is_refused(self):
        ftp = self.ftps()
        ftp.prot_p()
        host, port = ftplib.parse227(ftp.sendcmd("PASV"))
        with socket.create_connection((host, port), timeout=20) as data:
            ftp.putcmd("RETR big.bin")
            self.assertTrue(ftp.getresp().startswith("150"))
            data.sendall(b"this is no TLS handshake\r\n")
            received = b""
            while True:
                chunk = data.recv(65536)
                if not chunk:
                    break
                received += chunk
        self.assertNotIn(CONTENT[:64], received)
        with self.assertRaises(ftplib.Error) as refused:
            ftp.voidresp()
        self.assertTrue(str(refused.exception).startswith("522"), str(refused.exception))
        # The session goes on.
        self.assertEqual(self.download(ftp, "big.bin")[0], CONTENT)

    def test_sscn_makes_the_server_the_tls_client_of_data_connections(self):
        ftp = self.ftps()
        ftp.prot_p()
        self.assertEqual(ftp.sendcmd("SSCN ON"), "200 SSCN: CLIENT METHOD.")
        server_side = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        server_side.load_cert_chain(self.cert, self.key)
        host, port = ftplib.parse227(ftp.sendcmd("PASV"))
        received = b""
        with socket.create_connection((host, port), timeout=20) as raw:
            ftp.putcmd("RETR big.bin")
            self.assertTrue(ftp.getresp().startswith("150"))
            with server_side.wrap_socket(raw, server_side=True) as data:
                while True:
                    chunk = data.recv(65536)
                    if not chunk:
                        break
                    received += chunk
        self.assertEqual(received, CONTENT)
        self.assertTrue(ftp.voidresp().startswith("226"))
        self.assertEqual(ftp.sendcmd("SSCN OFF"), "200 SSCN: SERVER METHOD.")
        self.assertEqual(self.download(ftp, "big.bin")[0], CONTENT)

    def test_curl_protected_download_and_upload(self):
        base = "ftp://127.0.0.1:%d/" % self.d.port
        common = ["curl", "-sS", "--ssl-reqd", "--cacert", self.cert, "--max-time", "60", "-u", "alice:secret"]
        run = subprocess.run(common + [base + "big.bin"], capture_output=True, timeout=90)
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertEqual(run.stdout, CONTENT)
        source = os.path.join(self.tmp, "curl-up.bin")
        with open(source, "wb") as f:
            f.write(CONTENT[::-1])
        # TLS 1.2: under TLS 1.3 the server's session tickets stay unread by an uploading curl,
        # whose close then resets the connection and can cost the upload's last records.
        run = subprocess.run(common + ["--tls-max", "1.2", "-T", source, base + "curl-up.bin"],
                             capture_output=True, timeout=90)
        self.assertEqual(run.returncode, 0, run.stderr)
        with open(os.path.join(self.alice["home"], "curl-up.bin"), "rb") as f:
            self.assertEqual(f.read(), CONTENT[::-1])

    def test_lftp_protected_get_and_put(self):
        target = os.path.join(self.tmp, "lftp-get.bin")
        source = os.path.join(self.tmp, "lftp-put.bin")
        with open(source, "wb") as f:
            f.write(CONTENT[1000:])
        script = ("set ftp:ssl-force true; set ftp:ssl-protect-data true; set ssl:ca-file %s; "
                  "set net:max-retries 1; set net:timeout 20; set xfer:clobber on; "
                  "open -u alice,secret -p %d 127.0.0.1; get big.bin -o %s; put %s -o lftp-put.bin; cls -1"
                  % (self.cert, self.d.port, target, source))
        run = subprocess.run(["lftp", "-c", script], capture_output=True, timeout=120)
        self.assertEqual(run.returncode, 0, run.stderr)
        with open(target, "rb") as f:
            self.assertEqual(f.read(), CONTENT)
        with open(os.path.join(self.alice["home"], "lftp-put.bin"), "rb") as f:
            self.assertEqual(f.read(), CONTENT[1000:])
        self.assertIn(b"lftp-put.bin", run.stdout)


class ServerSettingsTLSTest(TLSCommon, unittest.TestCase):
    """The settings that decide which negotiations are offered."""

    @classmethod
    def setUpClass(cls):
        cls.setUpCertificate()

    @classmethod
    def tearDownClass(cls):
        cls.tearDownCertificate()

    def daemon(self, **kwargs):
        d = self.make_daemon(**kwargs)
        self.addCleanup(d.close)
        return d

    def test_empty_server_certificate(self):
        d = self.daemon(with_certificate=False, server_settings={"SERVER_CERT": ""})
        c = Control(d)
        self.addCleanup(c.close)
        self.assertEqual(c.cmd("AUTH TLS"), "502 Server Certificate String is Empty, command not implemented.")
        # The session goes on in clear text, and the failed AUTH does not count as a secure login.
        self.assertEqual(c.cmd("PBSZ 0"), "503 Secure session not established.")
        self.assertEqual(c.cmd("USER secure"), "331 User name okay, need password.")
        self.assertEqual(c.cmd("PASS secret"),
                         "530 Login failed. Use a secure login (SSL or TLS) to log into this account.")

    def test_unknown_server_certificate(self):
        d = self.daemon(with_certificate=False, server_settings={"SERVER_CERT": self.thumbprint})
        c = Control(d)
        self.addCleanup(c.close)
        self.assertRegex(c.cmd("AUTH SSL"), r"^502 .+, command not implemented\.$")
        self.assertEqual(c.cmd("USER alice"), "331 User name okay, need password.")

    def test_auth_type_and_security_mode(self):
        cases = [
            # settings, AUTH line, reply
            ({"AUTH_TYPE": 1}, "AUTH TLS", "504 Command not implemented for that parameter."),
            ({"AUTH_TYPE": 1}, "AUTH TLS-C", "504 Command not implemented for that parameter."),
            ({"AUTH_TYPE": 1}, "AUTH SSL", "234 Negotiating secure session..."),
            ({"AUTH_TYPE": 2}, "AUTH SSL", "504 Command not implemented for that parameter."),
            ({"AUTH_TYPE": 2}, "AUTH TLS-P", "504 Command not implemented for that parameter."),
            ({"AUTH_TYPE": 2}, "AUTH tls", "234 Negotiating secure session..."),
            ({"SECURITY_MODE": 2}, "AUTH TLS", "431 Secure FTP session extensions not permitted on this server."),
        ]
        daemons = {}
        for settings, line, expected in cases:
            with self.subTest(settings=settings, line=line):
                key = tuple(sorted(settings.items()))
                if key not in daemons:
                    daemons[key] = self.daemon(server_settings=settings)
                c = Control(daemons[key])
                self.addCleanup(c.close)
                self.assertEqual(c.cmd(line), expected)
                if expected.startswith("234"):
                    c.secure(self.ctx)
                    self.assertEqual(c.cmd("USER alice"), "331 User name okay, need password.")

    def test_secure_mode_requires_tls_before_login(self):
        d = self.daemon(server_settings={"SECURITY_MODE": 1})
        refused = "530 Server is operating in secure mode. Use SSL or TLS to authenticate."
        c = Control(d)
        self.addCleanup(c.close)
        for line in ("USER alice", "PBSZ 0", "PROT P"):
            with self.subTest(line=line):
                self.assertEqual(c.cmd(line), refused)
        self.assertTrue(c.cmd("AUTH SSL").startswith("234"))
        c.secure(self.ctx)
        self.assertEqual(c.cmd("PBSZ 0"), "200 Command okay.")
        self.assertEqual(c.cmd("USER alice"), "331 User name okay, need password.")
        self.assertTrue(c.cmd("PASS secret").startswith("230"))


if __name__ == "__main__":
    unittest.main()
