"""The README's installation steps, run as they stand on the package of this build: install into a
folder, a listener, start, greeting, stop and removal, leaving what the README says is left."""
import os
import re
import shutil
import subprocess
import tempfile
import unittest

import ftpd

TOP = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
CONTROL = os.path.join(ftpd.BUILD, "halyard", "orvik-service")


def readme_steps():
    with open(os.path.join(TOP, "README.md")) as f:
        text = f.read()
    block = re.search(r"<!-- installation steps -->\n```sh\n(.*?)```\n<!-- end of installation steps -->",
                      text, re.S)
    return block.group(1)


class PackageTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="orvik-package-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.namespace = "orvik-package-%d" % os.getpid()
        self.env = dict(os.environ, ORVIK_STATE_DIR=os.path.join(self.dir, "state"),
                        ORVIK_IPC_NAMESPACE=self.namespace, ORVIK_EVENTLOG=os.path.join(self.dir, "events"))
        for name in ("ORVIK_HOME", "ORVIK_SERVICE_KEY", "NOTIFY_SOCKET"):
            self.env.pop(name, None)
        self.addCleanup(self.stop_service)

    def stop_service(self):
        subprocess.run([CONTROL, "stop", "VIVIZ-RELEASE"], env=self.env, capture_output=True, timeout=90)
        for n in os.listdir("/dev/shm"):
            if n.startswith(self.namespace + "."):
                os.unlink(os.path.join("/dev/shm", n))

    def test_the_readme_installs_starts_stops_and_removes_the_package(self):
        made = subprocess.run([os.path.join(TOP, "tools", "package.sh"), os.path.abspath(ftpd.BUILD)],
                              capture_output=True, text=True, timeout=120)
        self.assertEqual(made.returncode, 0, made.stderr)
        package = os.path.join(ftpd.BUILD, "package")
        for name in ("setup.msi", "mini.mdb", "setup-runner", "libgunwale.so", "capstan", "README.md"):
            self.assertTrue(os.path.isfile(os.path.join(package, name)), name)

        steps = readme_steps()
        first, rest = steps.split("\n", 1)
        self.assertEqual(first, "folder=/opt/orvik port=2121")
        folder = os.path.join(self.dir, "opt", "orvik")
        reservation = ftpd.reserve_port()
        self.addCleanup(reservation.close)
        port = reservation.getsockname()[1]
        # The README's relative paths name the build folder of a checkout.
        os.symlink(os.path.abspath(ftpd.BUILD), os.path.join(self.dir, "build"))
        script = "folder=%s port=%d\n%s" % (folder, port, rest)
        run = subprocess.run(["bash", "-eu", "-c", script], cwd=self.dir, env=self.env,
                             capture_output=True, text=True, timeout=300, stdin=subprocess.DEVNULL)
        self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
        out = run.stdout
        self.assertIn("< 220 Orvik FTP Server. Service Ready", out)
        self.assertIn("BINARY_PATH_NAME: %s/halyard" % folder, out)
        self.assertIn("DESCRIPTION: Provides a file server services to multiple users on the machine", out)
        self.assertIn("STATE: 1 STOPPED", out)
        self.assertIn("Do you want to keep your database and configuration files?", out)
        # Left behind: what the service made in the folder, nothing the package placed, and no
        # registration.
        self.assertEqual(sorted(os.listdir(folder)),
                         sorted(["ClientLogs", "InfoPacks", "ListingCache", "Scripts", "Server Logs",
                                 "halyard.lock"]))
        query = subprocess.run([CONTROL, "query", "VIVIZ-RELEASE"], env=self.env, capture_output=True,
                               text=True, timeout=60)
        self.assertNotEqual(query.returncode, 0, query.stdout)


if __name__ == "__main__":
    unittest.main()
