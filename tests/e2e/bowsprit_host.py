"""A private automation server for tests: its own state folder, program folder and shared-object
names, the service "Bowsprit" registered there, and bowsprit-call sessions against it."""
import glob
import os
import shutil
import socket
import subprocess
import tempfile
import time

from ftpd import BUILD, Daemon

BOWSPRIT = os.path.join(BUILD, "bowsprit", "bowsprit")
CALL = os.path.join(BUILD, "bowsprit", "bowsprit-call")
ORVIK_SERVICE = os.path.join(BUILD, "halyard", "orvik-service")
FAKE_HALYARD = os.path.join(BUILD, "bowsprit", "fake-halyard")
FAKE_SERVICE = os.path.join(BUILD, "bowsprit", "fake-ftp-service")
APPID = "{D2E01F68-B7F1-421F-B3D6-631A33705820}"



def socket_answers(path):
    """True when the automation server accepts a connection on its socket."""
    try:
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
            s.connect(path)
        return True
    except OSError:
        return False

def daemon_with_homes(test):
    """The folders and database of an FTP daemon (not started) for a test of account records:
    the server's default folder is the folder "homes" in it. Closed when the test ends."""
    d = Daemon()
    test.addCleanup(d.close)
    homes = os.path.join(d.dir, "homes")
    os.makedirs(homes)
    d.set_server(DEFAULT_FOLDER=homes)
    return d, homes


def wait_server_gone(path, limit=60):
    """Waits until no automation server serves on the socket `path`: the socket is gone, or was
    left behind by a server that was killed. A live server is probed once only: a probe is a
    client, and probing again and again would keep an idle server up."""
    if os.path.exists(path) and not socket_answers(path):
        return True
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline and os.path.exists(path):
        time.sleep(0.1)
    return not os.path.exists(path)


class BowspritHost:
    """The automation server of one test. `home` is its program folder (config.xml, orvik.mdb);
    extra environment variables reach the server through the first activation."""

    def __init__(self, home=None, state=None, env=None):
        self.dir = tempfile.mkdtemp(prefix="bowsprit-host-")
        self.home = home or os.path.join(self.dir, "program")
        self.state = state or os.path.join(self.dir, "state")
        os.makedirs(self.home, exist_ok=True)
        self.socket = os.path.join(self.state, "com", APPID + ".sock")
        self.env = dict(os.environ, ORVIK_STATE_DIR=self.state, ORVIK_HOME=self.home,
                        ORVIK_EVENTLOG=os.path.join(self.dir, "events.log"),
                        ORVIK_IPC_NAMESPACE="bowsprit-host-%d-%s" % (os.getpid(), os.path.basename(self.dir)))
        self.env.pop("ORVIK_SERVICE_KEY", None)
        self.env.pop("NOTIFY_SOCKET", None)
        # Shared-object names of its own, unless it is to meet a real daemon under the daemon's.
        self.own_names = "ORVIK_IPC_NAMESPACE" not in (env or {})
        self.env.update(env or {})
        subprocess.run([BOWSPRIT, "-Service"], env=self.env, check=True, capture_output=True, timeout=60)

    def call(self, script, check=True):
        """Runs a bowsprit-call script in one connection; answers its result lines."""
        r = subprocess.run([CALL], input=script, env=self.env, capture_output=True, text=True, timeout=180)
        if check:
            assert r.returncode == 0, r.stderr
        return r.stdout.splitlines()

    def session(self):
        """An open bowsprit-call process: its calls share one connection (and the objects it holds)."""
        return Session(self.env)

    def service(self, *args):
        """orvik-service with these arguments (the service key among them)."""
        return subprocess.run([ORVIK_SERVICE, *args], env=self.env, capture_output=True, text=True, timeout=90)

    def answers(self):
        return socket_answers(self.socket)

    def close(self):
        if os.path.exists(os.path.join(self.state, "Bowsprit.service")):
            self.service("stop", "Bowsprit")
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline and self.answers():
            time.sleep(0.05)
        # Shared objects that a killed stand-in left behind.
        if self.own_names:
            for path in glob.glob("/dev/shm/%s.*" % self.env["ORVIK_IPC_NAMESPACE"]):
                os.unlink(path)
        shutil.rmtree(self.dir, ignore_errors=True)

    def fake_halyard(self):
        """A stand-in for the FTP service's shared objects, with names the server's own."""
        fake = FakeHalyard(self.env, tempfile.mkdtemp(dir=self.dir, prefix="fake-"))
        return fake


class FakeHalyard:
    def __init__(self, env, folder):
        self.folder = folder
        self.proc = subprocess.Popen([FAKE_HALYARD, folder], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     env=env, text=True, bufsize=1)

    def __call__(self, *lines):
        for line in lines:
            self.proc.stdin.write(line + "\n")
            self.proc.stdin.flush()
            assert self.proc.stdout.readline().strip() == "ok", "the stand-in refused %r" % line

    def wait_file(self, name, limit=60):
        path = os.path.join(self.folder, name)
        deadline = time.monotonic() + limit
        while time.monotonic() < deadline and not os.path.exists(path):
            time.sleep(0.02)
        assert os.path.exists(path), "no " + name
        with open(path, "rb") as f:
            return f.read()

    def request(self, n):
        """The block as the mailbox thread found it for its n-th request."""
        return self.wait_file("request-%d.bin" % n)

    def has_request(self, n):
        return os.path.exists(os.path.join(self.folder, "request-%d.bin" % n))

    def kill(self):
        """Ends it at once: its names stay behind, as a crashed service leaves them."""
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()
        self.proc.stdin.close()
        self.proc.stdout.close()

    def close(self):
        if self.proc.poll() is None:
            try:
                self.proc.communicate("quit\n", timeout=60)
            except subprocess.TimeoutExpired:
                pass
        self.kill()


class Session:
    def __init__(self, env):
        self.proc = subprocess.Popen([CALL], stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=env, text=True,
                                     bufsize=1)

    def __call__(self, line):
        """Runs one command; answers its result line."""
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()
        out = self.proc.stdout.readline()
        assert out, "bowsprit-call ended"
        return out.rstrip("\n")

    def close(self):
        if self.proc.poll() is None:
            try:
                self.proc.communicate("", timeout=60)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
