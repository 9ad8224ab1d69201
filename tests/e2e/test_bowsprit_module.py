"""The automation server's shell: its registration switches, its service installation and the
service controls it answers, under a private state folder."""
import os
import shutil
import socket
import struct
import subprocess
import tempfile
import time
import unittest

from ftpd import BUILD

BOWSPRIT = os.path.join(BUILD, "bowsprit", "bowsprit")
ORVIK_SERVICE = os.path.join(BUILD, "halyard", "orvik-service")

APPID = "{D2E01F68-B7F1-421F-B3D6-631A33705820}"

# (name, CLSID, ThreadingModel) of every class, as the classes are published.
CLASSES = [
    ("CertificateHelper", "{4BFD2426-B0AD-4AF5-8559-8F235E82262A}", "apartment"),
    ("Client", "{0F752028-94DD-4D8F-B074-EAF638E0850C}", "apartment"),
    ("User", "{B106AFFE-CBEA-40DD-814A-69FDFBA08846}", "both"),
    ("Folder", "{09338642-F7A7-4C20-BD1D-0CB038644E97}", "apartment"),
    ("Group", "{3C10A8A3-15DA-44A2-A260-E484A0CF440D}", "apartment"),
    ("Ratio", "{BFA0435D-3CC1-49F7-9784-C63AA569C13D}", "apartment"),
    ("Quota", "{5084DD27-B242-4463-A7C8-24149867F59A}", "apartment"),
    ("GroupIPRules", "{B9517BC6-8F65-46E8-AE45-9C2886D07474}", "apartment"),
    ("GroupUser", "{0FBD28FF-4695-4589-8747-3CCC0C089D5E}", "apartment"),
    ("Server", "{BA637BA2-B00A-461C-B312-CE060053DFD9}", "apartment"),
    ("ServerExclusions", "{A439C2B9-7C0E-4E3E-8C3F-DB4C419442CF}", "apartment"),
    ("ServerInterfaces", "{918610F2-A4F4-416A-A886-9F79112B523E}", "apartment"),
    ("ServerRestrictions", "{BE517696-D945-47FD-873B-8C7A2288D6EB}", "apartment"),
    ("ServerScripts", "{246ED43B-E829-4DAC-B229-B4FF02B4AB86}", "apartment"),
    ("ServerSettings", "{59941FD7-8D3A-444E-BFB2-BF225F05B568}", "apartment"),
    ("Test", "{7BE0C021-9409-4C45-8F3D-6A003CE993B9}", "apartment"),
    ("UserIPRules", "{CAC62D7C-D665-448B-A9DA-18B403E23238}", "apartment"),
]

REG_SZ = 1


def read_hive(path):
    """The hive file as {lower-case key path: {lower-case value name: (type, bytes)}}."""
    keys = {}
    if not os.path.exists(path):
        return keys
    current = None
    with open(path, "rb") as f:
        for raw in f.read().decode().splitlines():
            parts = raw.split(" ")
            if parts[0] == "K":
                name = bytes.fromhex(parts[1][1:]).decode()
                current = keys.setdefault(name.lower(), {})
            elif parts[0] == "V":
                name = bytes.fromhex(parts[1][1:]).decode()
                current[name.lower()] = (int(parts[2]), bytes.fromhex(parts[3][1:]))
    return keys


def sz(text):
    return (REG_SZ, (text + "\0").encode("utf-16-le"))


class BowspritModuleTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="bowsprit-module-")
        self.state = os.path.join(self.dir, "state")
        self.events = os.path.join(self.dir, "events.log")
        self.env = dict(os.environ, ORVIK_STATE_DIR=self.state, ORVIK_EVENTLOG=self.events,
                        ORVIK_HOME=self.dir)
        self.env.pop("ORVIK_SERVICE_KEY", None)
        self.program = os.path.realpath(BOWSPRIT)

    def tearDown(self):
        status = self.service_file("status")
        if os.path.exists(os.path.join(self.state, "Bowsprit.service")):
            self.control("stop", check=False)
        self.wait_process_gone(status)
        shutil.rmtree(self.dir, ignore_errors=True)

    def wait_process_gone(self, status_text):
        pid = next((int(l.split("=", 1)[1]) for l in status_text.splitlines() if l.startswith("PID=")), 0)
        deadline = time.monotonic() + 30
        while pid and time.monotonic() < deadline and os.path.exists("/proc/%d" % pid):
            time.sleep(0.05)

    def run_bowsprit(self, *args, program=None):
        return subprocess.run([program or BOWSPRIT, *args], env=self.env, capture_output=True, text=True,
                              timeout=60)

    def control(self, *args, check=True):
        r = subprocess.run([ORVIK_SERVICE, *args, "Bowsprit"], env=self.env, capture_output=True, text=True,
                           timeout=90)
        if check:
            self.assertEqual(r.returncode, 0, r.stderr)
        return r

    def service_file(self, ext):
        try:
            with open(os.path.join(self.state, "Bowsprit." + ext)) as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def registration(self):
        return dict(l.split("=", 1) for l in self.service_file("service").splitlines() if "=" in l)

    def hklm(self):
        return read_hive(os.path.join(self.state, "registry", "HKLM.reg"))

    def state_name(self):
        r = self.control("query", check=False)
        for line in r.stdout.splitlines():
            if line.startswith("STATE:"):
                return line.split()[2]
        return ""

    def wait_state(self, wanted, limit=30):
        deadline = time.monotonic() + limit
        while time.monotonic() < deadline:
            if self.state_name() == wanted:
                return
            time.sleep(0.05)
        self.fail("service never reached %s (now %s)" % (wanted, self.state_name()))

    def event_lines(self):
        try:
            with open(self.events, encoding="utf-8") as f:
                return f.read().splitlines()
        except FileNotFoundError:
            return []

    def wait_event(self, text, limit=30):
        wanted = "information\t0\t0\tBowsprit\t" + text
        deadline = time.monotonic() + limit
        while time.monotonic() < deadline:
            if wanted in self.event_lines():
                return
            time.sleep(0.05)
        self.fail("no event %r in %r" % (text, self.event_lines()))

    def send_control(self, code):
        """Sends a control code the command-line controller has no word for; answers its result."""
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
            s.settimeout(30)
            s.connect(os.path.join(self.state, "Bowsprit.sock"))
            s.sendall(struct.pack("=I", code))
            reply = b""
            while len(reply) < 36:
                chunk = s.recv(36 - len(reply))
                if not chunk:
                    break
                reply += chunk
        return struct.unpack("=9I", reply)

    def assert_class_keys(self, keys, program, local_service):
        for name, clsid, threading in CLASSES:
            progid = "Bowsprit.%s.1" % name
            vi = "Bowsprit.%s" % name
            friendly = "C%s Object" % name
            root = "software\\classes\\"
            with self.subTest(cls=name):
                self.assertEqual(keys[(root + progid).lower()][""], sz(friendly))
                self.assertEqual(keys[(root + progid + "\\CLSID").lower()][""], sz(clsid))
                self.assertEqual(keys[(root + vi).lower()][""], sz(friendly))
                self.assertEqual(keys[(root + vi + "\\CLSID").lower()][""], sz(clsid))
                self.assertEqual(keys[(root + vi + "\\CurVer").lower()][""], sz(progid))
                c = root + "clsid\\" + clsid.lower()
                self.assertEqual(keys[c][""], sz(friendly))
                self.assertEqual(keys[c]["appid"], sz(APPID))
                self.assertEqual(keys[c + "\\progid"][""], sz(progid))
                self.assertEqual(keys[c + "\\versionindependentprogid"][""], sz(vi))
                self.assertIn(c + "\\programmable", keys)
                self.assertEqual(keys[c + "\\localserver32"][""], sz(program))
                self.assertEqual(keys[c + "\\localserver32"]["threadingmodel"], sz(threading))
                self.assertEqual(keys[c + "\\typelib"][""], sz(APPID))
        appid = keys["software\\classes\\appid\\" + APPID.lower()]
        self.assertEqual(appid[""], sz("Bowsprit"))
        if local_service:
            self.assertEqual(appid["localservice"], sz("Bowsprit"))
        else:
            self.assertNotIn("localservice", appid)
        self.assertEqual(keys["software\\classes\\appid\\bowsprit.exe"]["appid"], sz(APPID))

    def test_switches_write_and_remove_the_registration(self):
        r = self.run_bowsprit("/RegServer")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assert_class_keys(self.hklm(), self.program, local_service=False)
        self.assertEqual(self.service_file("service"), "")

        r = self.run_bowsprit("-service")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assert_class_keys(self.hklm(), self.program, local_service=True)
        reg = self.registration()
        self.assertEqual(reg["DisplayName"], "Bowsprit")
        self.assertEqual(reg["ImagePath"], self.program)
        self.assertEqual((reg["Type"], reg["Start"], reg["ErrorControl"]), ("16", "3", "1"))
        self.assertEqual(reg["DependOnService"], "RPCSS")

        # Registering again as a plain server drops LocalService and keeps the service.
        r = self.run_bowsprit("-RegServer")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assert_class_keys(self.hklm(), self.program, local_service=False)
        self.assertNotEqual(self.service_file("service"), "")

        r = self.run_bowsprit("-UnregServer")
        self.assertEqual(r.returncode, 0, r.stderr)
        keys = self.hklm()
        left = [k for k in keys if "bowsprit" in k or APPID.lower() in k
                or any(c.lower() in k for _, c, _ in CLASSES)]
        self.assertEqual(left, [])
        self.assertEqual(self.service_file("service"), "")

    def test_per_user_switches_use_the_users_classes(self):
        r = self.run_bowsprit("-RegServerPerUser")
        self.assertEqual(r.returncode, 0, r.stderr)
        user = read_hive(os.path.join(self.state, "registry", "HKCU-%d.reg" % os.geteuid()))
        self.assert_class_keys(user, self.program, local_service=False)
        self.assertNotIn("software\\classes\\bowsprit.test", self.hklm())
        r = self.run_bowsprit("-UnregServerPerUser")
        self.assertEqual(r.returncode, 0, r.stderr)
        user = read_hive(os.path.join(self.state, "registry", "HKCU-%d.reg" % os.geteuid()))
        self.assertNotIn("software\\classes\\bowsprit.test", user)

    def test_second_service_install_keeps_the_first(self):
        r = self.run_bowsprit("-Service")
        self.assertEqual(r.returncode, 0, r.stderr)
        first = self.service_file("service")
        copy = os.path.join(self.dir, "bowsprit-copy")
        shutil.copy(BOWSPRIT, copy)
        r = self.run_bowsprit("-Service", program=copy)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(self.service_file("service"), first)
        self.assertEqual(self.registration()["ImagePath"], self.program)

    def test_controls_and_stop(self):
        r = self.run_bowsprit("-Service")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.control("start")
        self.wait_state("RUNNING")
        status_before = self.service_file("status")

        # The service takes the stop control only: pause and continue are refused, and
        # neither they nor interrogate or shutdown change its state.
        for word, ok in (("pause", False), ("continue", False), ("interrogate", True)):
            r = self.control(word, check=False)
            self.assertEqual(r.returncode == 0, ok, (word, r.stdout, r.stderr))
            self.assertEqual(self.state_name(), "RUNNING", word)
        result, _, state = self.send_control(5)[:3]
        self.assertEqual((result, state), (0, 4))
        self.assertEqual(self.event_lines(), [])

        result, _, state = self.send_control(128)[:3]
        self.assertEqual((result, state), (0, 4))
        self.wait_event("Bad service request")
        result, _, state = self.send_control(255)[:3]
        self.assertEqual((result, state), (0, 4))
        self.assertEqual(self.state_name(), "RUNNING")

        self.control("stop")
        self.wait_state("STOPPED")
        self.wait_event("Service stopped")
        self.assertEqual(self.event_lines(), [
            "information\t0\t0\tBowsprit\tBad service request",
            "information\t0\t0\tBowsprit\tBad service request",
            "information\t0\t0\tBowsprit\tService stopped",
        ])
        self.wait_process_gone(status_before)

    def test_unregister_stops_and_removes_a_running_service(self):
        r = self.run_bowsprit("-Service")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.control("start")
        self.wait_state("RUNNING")
        status = self.service_file("status")
        r = self.run_bowsprit("-UnregServer")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(self.service_file("service"), "")
        self.assertIn("information\t0\t0\tBowsprit\tService stopped", self.event_lines())
        self.wait_process_gone(status)

    def test_plain_local_server_ends_when_idle(self):
        # Started without the service registry, with nothing to serve, it ends on its own.
        start = time.monotonic()
        r = self.run_bowsprit("-Embedding")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertLess(time.monotonic() - start, 60)
        self.assertNotIn("information\t0\t0\tBowsprit\tService stopped", self.event_lines())


if __name__ == "__main__":
    unittest.main()
