"""The installation package: setup-runner calling the service installation actions of libgunwale.so,
with a test service program in place of Halyard, a state folder of its own and scripted answers."""
import ctypes
import os
import shutil
import struct
import subprocess
import tempfile
import time
import unittest

from ftpd import BUILD

RUNNER = os.path.join(BUILD, "install", "runner", "setup-runner")
TEST_SERVICE = os.path.join(BUILD, "install", "runner", "setup-runner-test-service")
CONTROL = os.path.join(BUILD, "halyard", "orvik-service")
KEY = "VIVIZ-RELEASE"
LOG_KEY = "System\\CurrentControlSet\\Services\\EventLog\\Orvik FTP Service"
SOURCE_KEYS = [LOG_KEY + "\\" + s for s in ("Orvik FTP Service", "Maintenance", "Security")]
GUI_TEXT = "Uninstaller has detected the GUI is running. Please shut it down before uninstalling"
KEEP_QUESTION = ("Do you want to keep your database and configuration files? "
                 "(Choose YES if you are upgrading)")
REG_SZ, REG_EXPAND_SZ, REG_DWORD, REG_MULTI_SZ = 1, 2, 4, 7
PACKAGE = ('<?xml version="1.0"?>\n<package>\n  <file name="halyard"/>\n'
           '  <install><action entry="_MSIInstallService@4"/></install>\n'
           '  <remove><action entry="_MSIUnInstallService@4"/></remove>\n</package>\n')


def text(s):
    return (s + "\0").encode("utf-16-le")


def read_hive(path):
    """{key path: [(value name, type, data), ...]} of a hive file; {} when there is none."""
    keys = {}
    if not os.path.exists(path):
        return keys
    current = None
    with open(path) as f:
        for line in f.read().splitlines()[1:]:
            if line.startswith("K ="):
                current = bytes.fromhex(line[3:]).decode()
                keys[current] = []
            elif line.startswith("V ="):
                name, kind, data = line[3:].split(" ")
                keys[current].append((bytes.fromhex(name).decode(), int(kind), bytes.fromhex(data[1:])))
    return keys


def write_hive(path, keys):
    """Writes a hive of keys (with their parents) and (name, type, data) values."""
    all_keys = {"": []}
    for k, values in keys.items():
        parts = k.split("\\")
        for i in range(1, len(parts)):
            all_keys.setdefault("\\".join(parts[:i]), [])
        all_keys[k] = values
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write("ORVIKREG1\n")
        for k in sorted(all_keys, key=str.lower):
            f.write("K =" + k.encode().hex() + "\n")
            for name, kind, data in all_keys[k]:
                f.write("V =%s %d =%s\n" % (name.encode().hex(), kind, data.hex()))
    # A registry that has been written keeps the lock file of its hive.
    open(path + ".lock", "a").close()


class Inotify:
    """The names created and deleted in watched folders, in the order the kernel saw them."""
    IN_CREATE, IN_DELETE = 0x100, 0x200

    def __init__(self):
        self.libc = ctypes.CDLL(None, use_errno=True)
        self.fd = self.libc.inotify_init1(os.O_NONBLOCK | os.O_CLOEXEC)
        if self.fd < 0:
            raise OSError(ctypes.get_errno(), "inotify_init1")
        self.watches = {}

    def watch(self, folder):
        wd = self.libc.inotify_add_watch(self.fd, folder.encode(), self.IN_CREATE | self.IN_DELETE)
        if wd < 0:
            raise OSError(ctypes.get_errno(), "inotify_add_watch")
        self.watches[wd] = os.path.basename(folder)

    def events(self):
        out, data = [], b""
        while True:
            try:
                chunk = os.read(self.fd, 65536)
            except BlockingIOError:
                break
            data += chunk
        at = 0
        while at < len(data):
            wd, mask, _, size = struct.unpack_from("iIII", data, at)
            name = data[at + 16:at + 16 + size].rstrip(b"\0").decode()
            out.append(("create" if mask & self.IN_CREATE else "delete", self.watches[wd], name))
            at += 16 + size
        return out

    def close(self):
        os.close(self.fd)


class InstallTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="orvik-install-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.state = os.path.join(self.dir, "state")
        self.notes = os.path.join(self.dir, "notes")
        self.package = os.path.join(self.dir, "package")
        self.folder = os.path.join(self.dir, "Orvik FTP Server")
        os.makedirs(self.notes)
        os.makedirs(self.package)
        shutil.copy(TEST_SERVICE, os.path.join(self.package, "halyard"))
        self.msi = os.path.join(self.package, "setup.msi")
        with open(self.msi, "w") as f:
            f.write(PACKAGE)
        self.namespace = "%s-%d" % (os.path.basename(self.dir), os.getpid())
        self.env = dict(os.environ, ORVIK_STATE_DIR=self.state, ORVIK_IPC_NAMESPACE=self.namespace,
                        ORVIK_TEST_SERVICE_NOTES=self.notes)
        for v in ("ORVIK_SERVICE_KEY", "NOTIFY_SOCKET", "ORVIK_HOME"):
            self.env.pop(v, None)
        self.addCleanup(self.stop_service)
        self.addCleanup(self.remove_shared_objects)

    # ---- helpers ----

    def remove_shared_objects(self):
        for name in os.listdir("/dev/shm"):
            if name.startswith(self.namespace + "."):
                os.unlink(os.path.join("/dev/shm", name))

    def runner(self, *args, answers=(), quiet=False, user=None):
        cmd = [RUNNER] + (["--quiet"] if quiet else [])
        for a in answers:
            cmd += ["--answer", a]
        kwargs = {}
        if user is not None:
            kwargs["user"], kwargs["group"], kwargs["extra_groups"] = user, user, []
        return subprocess.run(cmd + list(args), env=self.env, capture_output=True, text=True, timeout=120,
                              stdin=subprocess.DEVNULL, **kwargs)

    def control(self, *args):
        p = subprocess.run([CONTROL] + list(args), env=self.env, capture_output=True, text=True, timeout=90)
        status = {}
        for line in p.stdout.splitlines():
            if ": " in line:
                k, v = line.split(": ", 1)
                status[k] = v
        return p.returncode, status

    def state_of(self):
        code, status = self.control("query", KEY)
        return int(status["STATE"].split()[0]) if code == 0 else None

    def wait_state(self, state, seconds=30):
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            if self.state_of() == state:
                return True
            time.sleep(0.05)
        return False

    def start_service(self):
        self.assertEqual(self.control("start", KEY)[0], 0)
        self.assertTrue(self.wait_state(4), "the service did not report RUNNING")
        return int(self.control("query", KEY)[1]["PID"])

    def stop_service(self):
        code, status = self.control("query", KEY)
        if code == 0 and status.get("STATE", "1").split()[0] not in ("1",):
            self.control("stop", KEY)
            self.wait_state(1)

    def registration(self):
        path = os.path.join(self.state, KEY + ".service")
        if not os.path.exists(path):
            return None
        with open(path) as f:
            return dict(line.split("=", 1) for line in f.read().splitlines())

    def hklm(self):
        return read_hive(os.path.join(self.state, "registry", "HKLM.reg"))

    def install(self, **kw):
        p = self.runner("install", self.msi, self.folder, **kw)
        self.assertEqual(p.returncode, 0, p.stderr)
        return p

    def snapshot(self, *roots):
        """Every file below the roots with its content."""
        files = {}
        for root in roots:
            for base, _, names in os.walk(root):
                for n in names:
                    p = os.path.join(base, n)
                    if not os.path.isfile(p):
                        files[p] = None  # a socket of the running service
                        continue
                    with open(p, "rb") as f:
                        files[p] = f.read()
        return files

    def expected_keys(self, folder):
        lib = text(folder + "VIVIZEvents.dll")
        source = [("TypesSupported", REG_DWORD, struct.pack("<I", 7)),
                  ("EventMessageFile", REG_EXPAND_SZ, lib),
                  ("CategoryMessageFile", REG_EXPAND_SZ, lib),
                  ("CategoryCount", REG_DWORD, struct.pack("<I", 4))]
        keys = {LOG_KEY: [("File", REG_EXPAND_SZ, text(folder + "OrvikEvent.evt")),
                          ("PrimaryModule", REG_EXPAND_SZ, text("Orvik FTP Service")),
                          ("Sources", REG_MULTI_SZ,
                           "Orvik FTP Server\0Maintenance\0Security\0\0".encode("utf-16-le")),
                          ("MaxSize", REG_DWORD, struct.pack("<I", 0x500000))]}
        for k in SOURCE_KEYS:
            keys[k] = source
        return keys

    def assert_keys(self, folder):
        hive = self.hklm()
        for key, values in self.expected_keys(folder).items():
            self.assertIn(key, hive)
            # The hive keeps values sorted by name; the bytes and types are Windows' own.
            self.assertEqual(sorted(hive[key]), sorted(values), key)

    def assert_no_keys(self):
        hive = self.hklm()
        for key in [LOG_KEY] + SOURCE_KEYS:
            self.assertNotIn(key, hive)

    # ---- install ----

    def test_install_registers_the_service_and_writes_the_keys(self):
        p = self.install(quiet=True)
        self.assertNotIn("error:", p.stdout)
        data = os.path.abspath(self.folder) + "/"
        self.assertTrue(os.path.isfile(data + "halyard"))
        self.assertEqual(self.registration(), {
            "DisplayName": "Orvik FTP Service",
            "ImagePath": data + "halyard",
            "Type": "16",
            "Start": "2",
            "ErrorControl": "1",
            "DependOnService": "",
            "Description": "Provides a file server services to multiple users on the machine",
            "FailureResetPeriod": "3600",
            "FailureRebootMessage": "",
            "FailureCommand": "",
            "FailureActions": "1/60000",
        })
        self.assert_keys(data)
        # What the registration keeps, as the control program's query shows it.
        _, status = self.control("query", KEY)
        self.assertEqual(status.get("DESCRIPTION"), "Provides a file server services to multiple users on the machine")
        self.assertEqual(status.get("RESET_PERIOD"), "3600")
        self.assertEqual(status.get("FAILURE_ACTIONS"), "RESTART -- Delay = 60000 milliseconds")
        self.assertEqual(status.get("BINARY_PATH_NAME"), data + "halyard")
        # The registered program runs as the service.
        self.start_service()

    def test_install_over_an_existing_service_keeps_it_and_writes_the_keys_again(self):
        self.assertEqual(self.control("create", KEY, "Earlier Service", "/opt/earlier/halyard")[0], 0)
        before = self.registration()
        p = self.install(quiet=True)
        self.assertNotIn("error:", p.stdout)
        self.assertEqual(self.registration(), before)
        self.assertEqual(before["Description"], "")
        self.assertEqual(before["FailureActions"], "")
        self.assert_keys(os.path.abspath(self.folder) + "/")
        # Keys lost since are written again by the next install.
        os.unlink(os.path.join(self.state, "registry", "HKLM.reg"))
        self.install(quiet=True)
        self.assert_keys(os.path.abspath(self.folder) + "/")
        self.assertEqual(self.registration(), before)

    def test_install_whose_creation_is_refused_still_writes_the_keys(self):
        # An installing user without the right to register services: the state folder is not
        # theirs, the registry folder and the installation folder are.
        nobody = 65534
        os.chmod(self.dir, 0o755)
        os.makedirs(os.path.join(self.state, "registry"))
        os.chmod(self.state, 0o755)
        os.chown(os.path.join(self.state, "registry"), nobody, nobody)
        os.makedirs(self.folder)
        os.chown(self.folder, nobody, nobody)
        p = self.install(quiet=True, user=nobody)
        self.assertIn("error: The service VIVIZ-RELEASE could not be created (error 5)", p.stdout)
        self.assertIsNone(self.registration())
        self.assert_keys(os.path.abspath(self.folder) + "/")

    # ---- removal ----

    def installed_and_running(self):
        self.install(quiet=True)
        for n in ("orvik.mdb", "config.xml"):
            with open(os.path.join(self.folder, n), "w") as f:
                f.write(n)
        return self.start_service()

    def test_removal_while_the_gui_runs_touches_nothing(self):
        pid = self.installed_and_running()
        with open("/dev/shm/%s.CInstanceChecker_MMF_Orvik" % self.namespace, "wb") as f:
            f.write(b"\0" * 64)
        before = self.snapshot(self.state, self.folder)
        p = self.runner("remove", self.msi, self.folder, answers=["ok"])
        self.assertEqual(p.returncode, 1)
        self.assertIn("user message [OK]: " + GUI_TEXT + "\n", p.stdout)
        self.assertNotIn(KEEP_QUESTION, p.stdout)
        self.assertIn("(1602)", p.stderr)
        self.assertEqual(self.snapshot(self.state, self.folder), before)
        self.assertEqual(int(self.control("query", KEY)[1]["PID"]), pid)
        self.assertEqual(os.listdir(self.notes), [])

    def test_removal_answered_yes_or_without_interface_keeps_service_and_files(self):
        for answers, quiet in ((["yes"], False), ([], True)):
            with self.subTest(answers=answers, quiet=quiet):
                pid = self.installed_and_running()
                registration = self.registration()
                p = self.runner("remove", self.msi, self.folder, answers=answers, quiet=quiet)
                self.assertEqual(p.returncode, 0, p.stderr)
                self.assertIn("user message [Yes/No]: " + KEEP_QUESTION + "\n", p.stdout)
                self.assertEqual(self.state_of(), 1)
                self.assertEqual(self.registration(), registration)
                self.assertIn("stop-%d" % pid, os.listdir(self.notes))
                for n in ("orvik.mdb", "config.xml"):
                    self.assertTrue(os.path.exists(os.path.join(self.folder, n)), n)
                self.assert_no_keys()

    def test_removal_answered_no_stops_then_deletes_service_database_and_config(self):
        pid = self.installed_and_running()
        watcher = Inotify()
        self.addCleanup(watcher.close)
        watcher.watch(self.notes)
        watcher.watch(self.folder)
        p = self.runner("remove", self.msi, self.folder, answers=["no"])
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertNotIn("warning:", p.stdout)
        events = watcher.events()
        stop = ("create", "notes", "stop-%d" % pid)
        mdb = ("delete", os.path.basename(self.folder), "orvik.mdb")
        config = ("delete", os.path.basename(self.folder), "config.xml")
        for e in (stop, mdb, config):
            self.assertIn(e, events)
        self.assertLess(events.index(stop), events.index(mdb))
        self.assertLess(events.index(mdb), events.index(config))
        self.assertIsNone(self.registration())
        self.assert_no_keys()
        self.assertFalse(os.path.exists(self.folder))

    def test_removal_keeps_the_files_of_a_service_that_does_not_stop(self):
        self.env["ORVIK_TEST_SERVICE_STUCK"] = "1"
        pid = self.installed_and_running()
        self.addCleanup(self.kill, pid)
        started = time.monotonic()
        p = self.runner("remove", self.msi, self.folder, answers=["no"])
        self.assertGreaterEqual(time.monotonic() - started, 29)  # it waited for the stop
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertIn("stop-%d" % pid, os.listdir(self.notes))
        self.assertIn("warning: The service VIVIZ-RELEASE did not stop: orvik.mdb and config.xml are kept in "
                      + os.path.abspath(self.folder) + "/\n", p.stdout)
        for n in ("orvik.mdb", "config.xml"):
            self.assertTrue(os.path.exists(os.path.join(self.folder, n)), n)
        self.assertIsNotNone(self.registration())
        self.assert_no_keys()

    def kill(self, pid):
        try:
            os.kill(pid, 9)
        except ProcessLookupError:
            return
        self.wait_state(1)

    def test_delete_service_flag(self):
        for flag, registered in (("0", True), ("2", True), ("1", False)):
            with self.subTest(flag=flag):
                if self.registration() is None:
                    self.install(quiet=True)
                pid = self.start_service()
                p = self.runner("call", "fnDeleteService", flag)
                self.assertEqual(p.stdout, "fnDeleteService answered 0\n")
                self.assertTrue(self.wait_state(1) if registered else self.registration() is None)
                self.assertEqual(self.registration() is not None, registered)
                self.assertIn("stop-%d" % pid, os.listdir(self.notes))
        # Without a service it does nothing.
        self.assertEqual(self.runner("call", "fnDeleteService", "1").stdout, "fnDeleteService answered 0\n")

    # ---- the other exports ----

    def test_dummy_posts_the_gui_text_as_an_error(self):
        p = self.runner("call", "_MSIDummy@4", quiet=True)
        self.assertEqual(p.stdout, "error: 1: 1 2: " + GUI_TEXT + "\n_MSIDummy@4 answered 0\n")

    def test_older_install_takes_the_program_beside_the_running_program(self):
        p = self.runner("call", "_fnInstallService@12")
        self.assertEqual(p.stdout, "_fnInstallService@12 answered 0\n")
        reg = self.registration()
        self.assertEqual(reg["ImagePath"], os.path.join(os.path.dirname(os.path.realpath(RUNNER)), "halyard"))
        self.assertEqual((reg["DisplayName"], reg["Type"], reg["Start"], reg["ErrorControl"]),
                         ("Orvik FTP Service", "16", "2", "1"))
        self.assertEqual((reg["Description"], reg["FailureActions"]), ("", ""))

    def test_exports_are_called_by_their_decorated_names_only(self):
        for name in ("_MSIInstallService", "MSIInstallService@4", "gunwale_exports", "_msidummy@4"):
            p = self.runner("call", name, quiet=True)
            self.assertEqual(p.returncode, 2, name)
            self.assertIn('no export "%s"' % name, p.stderr)
        # A package naming an unknown action is refused before anything is placed or called.
        with open(self.msi, "w") as f:
            f.write(PACKAGE.replace("_MSIInstallService@4", "_MSIInstallService@8"))
        p = self.runner("install", self.msi, self.folder, quiet=True)
        self.assertEqual(p.returncode, 2)
        self.assertIn('"_MSIInstallService@8"', p.stderr)
        self.assertFalse(os.path.exists(self.folder))
        self.assertFalse(os.path.exists(self.state))

    def test_older_uninstaller_backs_up_the_database(self):
        volume = os.path.join(self.dir, "volume")
        os.makedirs(volume)
        subprocess.run(["mount", "-t", "tmpfs", "-o", "size=4m", "tmpfs", volume], check=True)
        self.addCleanup(subprocess.run, ["umount", volume], check=True)
        data = os.path.join(volume, "data", "old")
        os.makedirs(data)
        with open(os.path.join(data, "orvik.mdb"), "wb") as f:
            f.write(b"database\0bytes")
        backup = os.path.join(volume, "Orvik FTP Database Backup")
        hkcu = os.path.join(self.state, "registry", "HKCU-%d.reg" % os.geteuid())
        old_source = "System\\CurrentControlSet\\Services\\EventLog\\Application\\Orvik FTP Server"

        def user_database(path):
            write_hive(hkcu, {"Software\\Vantrell\\Orvik": [("User Database", REG_SZ, text(path))]})

        # The value names another file in that folder: the folder's orvik.mdb is what is copied.
        user_database(os.path.join(data, "users.mdb"))
        write_hive(os.path.join(self.state, "registry", "HKLM.reg"), {old_source: []})
        self.install(quiet=True)
        pid = self.start_service()
        p = self.runner("call", "UninstInitialize", answers=["yes"])
        self.assertIn('message box "Backup user database" [Yes/No]: Do you want to backup your user database?\n',
                      p.stdout)
        self.assertIn("progress: Backing up user database..\n", p.stdout)
        self.assertIsNone(self.registration())
        self.assertIn("stop-%d" % pid, os.listdir(self.notes))
        self.assertNotIn(old_source, self.hklm())
        self.assertEqual(sorted(os.listdir(backup)), ["orvik.mdb"])
        # A second backup takes the first free new name.
        p = self.runner("call", "UninstInitialize", answers=["yes"])
        self.assertEqual(sorted(os.listdir(backup)), ["orvik (2).mdb", "orvik.mdb"])
        for n in os.listdir(backup):
            with open(os.path.join(backup, n), "rb") as f:
                self.assertEqual(f.read(), b"database\0bytes")
        # Declined, a missing key, a relative path or a folder that is not there: no copy.
        cases = [(["no"], lambda: None),
                 (["yes"], lambda: os.unlink(hkcu)),
                 (["yes"], lambda: user_database("data/old/orvik.mdb")),
                 (["yes"], lambda: user_database(os.path.join(volume, "gone", "orvik.mdb")))]
        for answers, prepare in cases:
            prepare()
            p = self.runner("call", "UninstInitialize", answers=answers)
            self.assertEqual(p.returncode, 0)
            self.assertEqual(len(os.listdir(backup)), 2, p.stdout)
        # A link in place of the database is not followed.
        user_database(os.path.join(data, "orvik.mdb"))
        os.rename(os.path.join(data, "orvik.mdb"), os.path.join(data, "real.mdb"))
        os.symlink("real.mdb", os.path.join(data, "orvik.mdb"))
        self.runner("call", "UninstInitialize", answers=["yes"])
        self.assertEqual(len(os.listdir(backup)), 2)

    # ---- the whole package ----

    def test_package_installed_and_removed_leaves_everything_as_it_was(self):
        # The machine's registry has its event-log folder already.
        write_hive(os.path.join(self.state, "registry", "HKLM.reg"),
                   {"System\\CurrentControlSet\\Services\\EventLog": []})
        before = self.snapshot(self.state)
        self.install(quiet=True)
        self.start_service()
        p = self.runner("remove", self.msi, self.folder, answers=["no"])
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertEqual(self.snapshot(self.state), before)
        self.assertFalse(os.path.exists(self.folder))


if __name__ == "__main__":
    unittest.main()
