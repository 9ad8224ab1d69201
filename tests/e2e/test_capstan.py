"""The setup launcher under a virtual X server of its own, with two test services registered in a
state folder of the test's own as the FTP service and the automation service, and a stub installer
beside it that records its arguments and the services' states when it starts. Each dialog state is
pictured under the build tree's test-output/capstan."""
import os
import shutil
import sqlite3
import subprocess
import tempfile
import unittest

from ftpd import BUILD
from xdisplay import WAIT, Layout, XServer, poll

CAPSTAN = os.path.join(BUILD, "install", "capstan", "capstan")
TEST_SERVICE = os.path.join(BUILD, "install", "runner", "setup-runner-test-service")
CONTROL = os.path.join(BUILD, "halyard", "orvik-service")
SERVICES = ("VIVIZ-RELEASE", "Bowsprit")
CAPTION = "Orvik FTP Server Setup - MDAC Version Warning"
WIDTH_DU, HEIGHT_DU = 226, 140
CONTINUE, CANCEL, LINK = (87, 120, 80, 14), (171, 120, 50, 14), (6, 63, 213, 8)
HOVER_RED = "#FF0000"
LINK_ERROR = ("Capstan: Unable to open hyperlink:\n\nThe filename association is\n"
              "incomplete or invalid.\n")

RUNNER_STUB = """#!/bin/sh
# Records its arguments, one a line, then the state of each service as it starts.
out="$(dirname "$0")/runner-record"
for a in "$@"; do printf '%s\\n' "$a"; done > "$out.part"
for s in VIVIZ-RELEASE Bowsprit; do "$ORVIK_TEST_CONTROL" query "$s" | grep '^STATE:' >> "$out.part"; done
mv "$out.part" "$out"
"""
# A desktop opener that fails as xdg-open does when the opening fails; and a browser that
# records what it was asked to open.
OPENER_STUB = """#!/bin/sh
for a in "$@"; do printf '%s\\n' "$a"; done > "$(dirname "$0")/opener-record"
exit 4
"""
BROWSER_STUB = """#!/bin/sh
for a in "$@"; do printf '%s\\n' "$a"; done > "$(dirname "$0")/browser-record.part"
mv "$(dirname "$0")/browser-record.part" "$(dirname "$0")/browser-record"
"""


def write_program(path, text):
    with open(path, "w") as f:
        f.write(text)
    os.chmod(path, 0o755)


class CapstanTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="orvik-capstan-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.media = os.path.join(self.dir, "media")
        self.bin = os.path.join(self.dir, "bin")
        self.notes = os.path.join(self.dir, "notes")
        self.target = os.path.join(self.dir, "target")
        for d in (self.media, self.bin, self.notes):
            os.makedirs(d)
        shutil.copy(CAPSTAN, os.path.join(self.media, "capstan"))
        write_program(os.path.join(self.media, "setup-runner"), RUNNER_STUB)
        write_program(os.path.join(self.bin, "xdg-open"), OPENER_STUB)
        write_program(os.path.join(self.bin, "browser"), BROWSER_STUB)
        self.record = os.path.join(self.media, "runner-record")
        self.namespace = "%s-%d" % (os.path.basename(self.dir), os.getpid())
        self.env = dict(os.environ, ORVIK_STATE_DIR=os.path.join(self.dir, "state"),
                        ORVIK_IPC_NAMESPACE=self.namespace, ORVIK_TEST_SERVICE_NOTES=self.notes,
                        ORVIK_TEST_CONTROL=CONTROL, ORVIK_INSTALL_DIR=self.target,
                        PATH=self.bin + os.pathsep + os.environ.get("PATH", ""))
        for v in ("ORVIK_SERVICE_KEY", "NOTIFY_SOCKET", "ORVIK_HOME", "ORVIK_TEST_MDAC_VERSION", "ORVIK_BROWSER",
                  "ORVIK_SETUP_LINK"):
            self.env.pop(v, None)
        self.addCleanup(self.remove_shared_objects)
        self.addCleanup(self.stop_services)
        for key in SERVICES:
            self.control("create", key, key + " test", TEST_SERVICE)
        self.start_services()
        self.x = XServer()
        self.addCleanup(self.x.stop)
        self.proc = None
        self.addCleanup(self.end)

    # ---- helpers ----

    def control(self, *args):
        return subprocess.run([CONTROL] + list(args), env=self.env, capture_output=True, text=True, timeout=WAIT)

    def start_services(self, stop_delay_ms=0):
        env = dict(self.env, ORVIK_TEST_STOP_DELAY_MS=str(stop_delay_ms))
        for key in SERVICES:
            subprocess.run([CONTROL, "start", key], env=env, capture_output=True, timeout=WAIT)
        for key in SERVICES:
            poll(lambda: self.state(key) == "RUNNING", key + " to run")

    def state(self, key):
        for line in self.control("query", key).stdout.splitlines():
            if line.startswith("STATE:"):
                return line.split()[2]
        return None

    def stop_services(self):
        for key in SERVICES:
            if self.state(key) not in (None, "STOPPED"):
                self.control("stop", key)
            poll(lambda: self.state(key) in (None, "STOPPED"), key + " to stop")
            self.control("delete", key)

    def remove_shared_objects(self):
        for name in os.listdir("/dev/shm"):
            if name.startswith(self.namespace + "."):
                os.unlink(os.path.join("/dev/shm", name))

    def end(self):
        if self.proc and self.proc.poll() is None:
            self.proc.kill()
        if self.proc:
            self.proc.wait()
            self.proc.stderr.close()

    def probe_database(self):
        with sqlite3.connect(os.path.join(self.media, "mini.mdb")) as db:
            db.execute("CREATE TABLE probe (id INTEGER)")
        db.close()

    def start(self, version=None, **settings):
        env = dict(self.env, DISPLAY=self.x.display, **settings)
        if version is not None:
            env["ORVIK_TEST_MDAC_VERSION"] = version
        self.proc = subprocess.Popen([os.path.join(self.media, "capstan")], env=env, cwd=self.dir,
                                     stderr=subprocess.PIPE, text=True)

    def finish(self):
        self.assertEqual(self.proc.wait(WAIT), 0)
        return self.proc.stderr.read()

    def warning(self):
        win = self.x.window(CAPTION)
        return win, Layout(*self.x.geometry(win)[2:], WIDTH_DU, HEIGHT_DU)

    def shot(self, name):
        return self.x.shot("capstan", name)

    def link_area(self, win, layout):
        """The link's place on the screen, with the pixels below it that its underline may take."""
        wx, wy = self.x.geometry(win)[:2]
        x, y, w, h = LINK
        left, top = x * layout.bx // 4, y * layout.by // 8
        right, bottom = (x + w) * layout.bx // 4, (y + h) * layout.by // 8
        return wx + left, wy + top, right - left, bottom - top + 10

    def leave_link(self, win, layout):
        """Moves the mouse off the link; the hover ends at the next tick of the link's timer."""
        self.x.move(win, 2, 2)
        self.x.settle(*self.link_area(win, layout), HOVER_RED)

    def assert_services_stopped(self):
        for key in SERVICES:
            self.assertEqual(self.state(key), "STOPPED", key)
        self.assertEqual(len([n for n in os.listdir(self.notes) if n.startswith("stop-")]), 2)

    def assert_runner_started(self):
        with open(self.record) as f:
            self.assertEqual(f.read().splitlines(),
                             ["install", os.path.join(self.media, "setup.msi"), self.target,
                              "STATE: 1 STOPPED", "STATE: 1 STOPPED"])

    # ---- tests ----

    def test_an_old_version_warns_and_continuing_starts_the_installer(self):
        self.probe_database()
        self.start("2.6")
        win, layout = self.warning()
        # The services were asked to stop, and had stopped, before the warning.
        self.assert_services_stopped()
        self.assertFalse(os.path.exists(self.record))
        self.shot("01-warning")
        self.x.click(win, *layout.centre(*CONTINUE))
        self.finish()
        self.assert_runner_started()

    def test_the_installer_starts_only_once_the_services_have_stopped(self):
        # Services that take a second to stop after they were asked to: the installer, started at
        # once, would find them still stopping.
        for key in SERVICES:
            self.control("stop", key)
            poll(lambda: self.state(key) == "STOPPED", key + " to stop")
        self.start_services(stop_delay_ms=1000)
        for name in os.listdir(self.notes):
            os.unlink(os.path.join(self.notes, name))
        self.probe_database()
        self.start("2.7")
        self.finish()
        self.assert_runner_started()
        self.assert_services_stopped()

    def test_cancel_and_escape_start_nothing(self):
        self.probe_database()
        for how in ("cancel", "escape"):
            with self.subTest(how):
                self.start("2.6")
                win, layout = self.warning()
                if how == "cancel":
                    self.x.click(win, *layout.centre(*CANCEL))
                else:
                    self.x.key(win, "Escape")
                self.finish()
                self.end()
                self.assertFalse(os.path.exists(self.record))
        self.assert_services_stopped()

    def test_enter_answers_the_focused_button(self):
        self.probe_database()
        # Cancel comes before Continue (which has the focus) in tab order: Enter then cancels.
        self.start("2.6")
        win, _ = self.warning()
        self.x.key(win, "shift+Tab")
        self.x.key(win, "Return")
        self.finish()
        self.end()
        self.assertFalse(os.path.exists(self.record))
        # Back on Continue, the default button, Enter goes on with the installation.
        self.start("2.6")
        win, _ = self.warning()
        self.x.key(win, "shift+Tab", "Tab")
        self.x.key(win, "Return")
        self.finish()
        self.assert_runner_started()

    def test_a_sufficient_or_unknown_version_starts_the_installer_at_once(self):
        cases = [("2.7", "2.7", True), ("2.70", "2.70", True), ("the layer's own", None, True),
                 ("no probe database", "2.6", False)]
        for what, version, database in cases:
            with self.subTest(what):
                path = os.path.join(self.media, "mini.mdb")
                if database and not os.path.exists(path):
                    self.probe_database()
                if not database and os.path.exists(path):
                    os.unlink(path)
                self.start(version)
                # A warning would hold the launcher: it ends on its own only without one.
                self.finish()
                self.end()
                self.assert_runner_started()
                os.unlink(self.record)
                self.assertEqual(os.path.exists(path), database)
        self.assertEqual(self.x.windows(CAPTION), [])

    def test_the_link_shows_its_target_and_reports_a_failed_opening(self):
        self.probe_database()
        target = "http://example.org/get it?a=1&b=$(touch pwned);x"
        self.start("abc", ORVIK_SETUP_LINK=target)
        win, layout = self.warning()
        self.shot("02-version-not-a-number")
        before = set(self.x.all_windows())
        self.x.move(win, *layout.centre(*LINK))
        tip = poll(lambda: [w for w in self.x.all_windows() if w not in before and not self.x.name(w)],
                   "the link's tooltip")
        self.assertEqual(len(tip), 1)
        self.shot("03-link-hovered")
        self.x.click(win, *layout.centre(*LINK))
        box = self.x.window("Capstan")
        self.shot("04-link-error")
        self.x.key(box, "Return")
        self.x.wait_gone(box)
        with open(os.path.join(self.bin, "opener-record")) as f:
            self.assertEqual(f.read(), target + "\n")
        self.leave_link(win, layout)
        self.shot("05-link-left")
        self.x.click(win, *layout.centre(*CANCEL))
        self.assertIn(LINK_ERROR, self.finish())
        self.assertFalse(os.path.exists(os.path.join(self.dir, "pwned")))
        self.assertFalse(os.path.exists(self.record))

    def test_the_link_falls_back_to_the_browser(self):
        self.probe_database()
        self.start("2.6", ORVIK_BROWSER=os.path.join(self.bin, "browser"))
        win, layout = self.warning()
        self.x.click(win, *layout.centre(*LINK))
        record = os.path.join(self.bin, "browser-record")
        poll(lambda: os.path.exists(record), "the browser to be started")
        with open(record) as f:
            self.assertEqual(f.read(), os.path.join(self.media, "README.md") + "\n")
        self.leave_link(win, layout)
        self.shot("06-link-visited")
        self.assertEqual(self.x.windows("Capstan"), [])
        self.x.key(win, "Escape")
        self.assertNotIn("Unable to open hyperlink", self.finish())


if __name__ == "__main__":
    unittest.main()
