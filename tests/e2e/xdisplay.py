"""A virtual X server of a test's own, and the xdotool and ImageMagick calls that drive and picture
the dialog programs on it. Xvfb picks a free display itself (-displayfd); every wait is bounded
and polls a real condition."""
import os
import select
import subprocess
import time

from ftpd import BUILD

WAIT = 30.0  # seconds for anything to appear or go
SHOTS = os.path.join(BUILD, "test-output")

# The dialog programs started by these tests (with this process's environment) check for leaks
# in a sanitized build; what the font configuration library keeps for the life of a process is
# not theirs.
os.environ.setdefault("LSAN_OPTIONS", "suppressions=" + os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                                                      "lsan_display.supp"))


def poll(condition, what, timeout=WAIT):
    """The first true value of condition(), polled until the deadline."""
    deadline = time.monotonic() + timeout
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError("timed out waiting for " + what)
        time.sleep(0.05)


class XServer:
    def __init__(self, width=800, height=600):
        r, w = os.pipe()
        self.proc = subprocess.Popen(
            ["Xvfb", "-displayfd", str(w), "-screen", "0", "%dx%dx24" % (width, height), "-nolisten", "tcp",
             "-noreset"], pass_fds=(w,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(w)
        try:
            number = b""
            deadline = time.monotonic() + WAIT
            while not number.endswith(b"\n"):
                left = deadline - time.monotonic()
                if left <= 0 or not select.select([r], [], [], left)[0]:
                    raise AssertionError("Xvfb did not report its display")
                chunk = os.read(r, 32)
                if not chunk:
                    raise AssertionError("Xvfb ended before reporting its display")
                number += chunk
        except BaseException:
            self.stop()
            raise
        finally:
            os.close(r)
        self.display = ":" + number.decode().strip()
        self.env = dict(os.environ, DISPLAY=self.display)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(WAIT)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()

    def xdotool(self, *args):
        return subprocess.run(["xdotool"] + [str(a) for a in args], env=self.env, capture_output=True, text=True,
                              timeout=WAIT).stdout

    def windows(self, caption):
        """The visible windows whose caption is exactly `caption`, oldest first."""
        pattern = "^" + "".join("\\" + c if not c.isalnum() and c != " " else c for c in caption) + "$"
        return [int(w) for w in self.xdotool("search", "--onlyvisible", "--name", pattern).split()]

    def window(self, caption, other_than=()):
        """Waits for a visible window with this caption (not one of other_than) and answers its id."""
        def find():
            found = [w for w in self.windows(caption) if w not in other_than]
            return found[-1] if found else None
        return poll(find, "the window " + repr(caption))

    def all_windows(self):
        """Every visible window, named or not (a tooltip has no name)."""
        return [int(w) for w in self.xdotool("search", "--onlyvisible", "--classname", ".*").split()]

    def name(self, window):
        return self.xdotool("getwindowname", window).rstrip("\n")

    def wait_gone(self, window):
        poll(lambda: str(window) not in self.xdotool("search", "--onlyvisible", "--name", ".*").split(),
             "window %d to go" % window)

    def geometry(self, window):
        """(x, y, width, height) of the window on the screen."""
        values = {}
        for line in self.xdotool("getwindowgeometry", "--shell", window).split():
            k, v = line.split("=")
            values[k] = int(v)
        return values["X"], values["Y"], values["WIDTH"], values["HEIGHT"]

    def focus(self, window):
        self.xdotool("windowfocus", "--sync", window)

    def type(self, window, text):
        self.focus(window)
        self.xdotool("type", "--delay", 20, text)

    def key(self, window, *keys):
        self.focus(window)
        self.xdotool("key", "--delay", 20, *keys)

    def type_name(self, window, name):
        """Types a name into FLTK's file chooser after the folder it shows (it opens on the
        program's current folder). Its name field completes as it goes, leaving the completion
        selected after the cursor: each key goes to the end and Delete drops the completion."""
        self.focus(window)
        for c in name:
            self.xdotool("key", "End")
            self.xdotool("type", c)
            self.xdotool("key", "Delete")

    def move(self, window, x, y):
        self.xdotool("mousemove", "--sync", "--window", window, x, y)

    def click(self, window, x, y, button=1):
        self.move(window, x, y)
        self.xdotool("click", button)

    def shows_colour(self, x, y, w, h, colour):
        """Whether the screen area shows the colour ("#RRGGBB") anywhere now."""
        out = subprocess.run(["import", "-window", "root", "-crop", "%dx%d+%d+%d" % (w, h, x, y), "-depth", "8",
                              "txt:-"], env=self.env, capture_output=True, text=True, timeout=WAIT).stdout
        return colour.upper() in out.upper()

    def settle(self, x, y, w, h, colour):
        """Waits, at most the usual bound, until the area no longer shows the colour: the
        picture taken next shows a state that a timer of the program ends. Answers whether it did."""
        try:
            poll(lambda: not self.shows_colour(x, y, w, h, colour), "the colour %s to go" % colour)
            return True
        except AssertionError:
            return False

    def shot(self, test, name):
        """Saves the whole screen as a PNG among the test outputs and answers its path."""
        folder = os.path.join(SHOTS, test)
        os.makedirs(folder, exist_ok=True)
        path = os.path.join(folder, name + ".png")
        subprocess.run(["import", "-window", "root", path], env=self.env, check=True, timeout=WAIT,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        return path


class Layout:
    """Dialog units of a dialog whose size in dialog units is known, recovered from its size in
    pixels: the programs scale X(n) = n * baseX / 4 and Y(n) = n * baseY / 8."""

    def __init__(self, width_px, height_px, width_du, height_du):
        self.bx = next(b for b in range(1, 64) if width_du * b // 4 == width_px)
        self.by = next(b for b in range(1, 64) if height_du * b // 8 == height_px)

    def centre(self, x, y, w, h):
        left, top = x * self.bx // 4, y * self.by // 8
        right, bottom = (x + w) * self.bx // 4, (y + h) * self.by // 8
        return (left + right) // 2, (top + bottom) // 2
