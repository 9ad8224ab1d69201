"""The script info pack editor under a virtual X server of its own, driven as a user would: fields
typed in tab order, buttons clicked where the layout puts them, FLTK's file chooser answered by
typing a path. Each state is pictured under the build tree's test-output/bollard."""
import os
import shutil
import subprocess
import tempfile
import unittest
import xml.etree.ElementTree as ET

from ftpd import BUILD
from xdisplay import WAIT, Layout, XServer

BOLLARD = os.path.join(BUILD, "bollard", "bollard")
WIDTH_DU, HEIGHT_DU = 313, 255
LOAD, SAVE, CANCEL = (144, 234, 50, 15), (201, 234, 50, 15), (258, 234, 50, 15)
REQUIRED = "The Script Name, Filename or Description cannot be empty"


class BollardTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="orvik-bollard-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.x = XServer()
        self.addCleanup(self.x.stop)
        self.proc = subprocess.Popen([BOLLARD], env=self.x.env, cwd=self.dir)
        self.addCleanup(self.end)
        self.win = self.x.window("Bollard")
        self.layout = Layout(*self.x.geometry(self.win)[2:], WIDTH_DU, HEIGHT_DU)

    def end(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()

    def shot(self, name):
        return self.x.shot("bollard", name)

    def click(self, control, button=1):
        self.x.click(self.win, *self.layout.centre(*control), button=button)

    def fill(self, fields, help_lines=()):
        """Types the fields after the script type in tab order; None leaves one as it is."""
        for text in fields:
            self.x.key(self.win, "Tab")
            if text is not None:
                self.x.key(self.win, "ctrl+a", "BackSpace")
                if text:
                    self.x.type(self.win, text)
        if help_lines:
            for _ in range(8 - len(fields)):
                self.x.key(self.win, "Tab")
            for i, line in enumerate(help_lines):
                if i:
                    self.x.key(self.win, "Return")
                self.x.type(self.win, line)

    def choose(self, caption, name, picture=None):
        """Answers the file chooser with a name relative to the test's folder, where it opens."""
        chooser = self.x.window(caption)
        self.x.type_name(chooser, name)
        if picture:
            self.shot(picture)
        self.x.key(chooser, "Return")
        self.x.wait_gone(chooser)

    def message_box(self, picture):
        """Waits for a message box over the dialog, pictures it and answers it with Enter."""
        box = self.x.window("Bollard", other_than=[self.win])
        self.shot(picture)
        self.x.key(box, "Return")
        self.x.wait_gone(box)

    def assert_open(self):
        self.assertIsNone(self.proc.poll())
        self.assertIn(self.win, self.x.windows("Bollard"))

    def finish(self):
        return self.proc.wait(WAIT)

    # ---- tests ----

    def test_save_writes_the_pack_and_ends(self):
        self.shot("01-empty")
        self.fill(["Mirror", "", "mirror.js", "Ann & Bob", "http://example.org/", "Keeps <two> folders", ""],
                  ["first line", "second line", "third line"])
        self.shot("02-filled")
        self.click(SAVE)
        self.choose("Save As", "mirror.xml", "03-save-chooser")
        path = os.path.join(self.dir, "mirror.xml")
        self.assertEqual(self.finish(), 0)
        with open(path, "rb") as f:
            data = f.read()
        self.assertEqual(
            data,
            b'<SCRIPT TYPE="FTPClient" NAME="Mirror" FILENAME="mirror.js"><AUTHOR>Ann &amp; Bob</AUTHOR>'
            b'<WEBSITE>http://example.org/</WEBSITE><DESCRIPTION>Keeps &lt;two&gt; folders</DESCRIPTION>'
            b'<CONFIG FILENAME=""/><HELPTEXT>first line\r\nsecond line\r\nthird line</HELPTEXT></SCRIPT>')
        root = ET.fromstring(data)
        self.assertEqual(root.find("HELPTEXT").text.splitlines(), ["first line", "second line", "third line"])
        self.assertNotIn("VERSION", root.attrib)

    def test_required_fields_are_asked_for_and_the_dialog_stays(self):
        cases = [
            ("no-fields", [], ),
            ("no-description", ["Mirror", "", "mirror.js"]),
            ("no-name", ["", "", "mirror.js", "", "", "Text"]),
        ]
        for picture, fields in cases:
            with self.subTest(picture):
                self.fill(fields)
                self.click(SAVE)
                self.message_box("04-required-" + picture)
                self.assert_open()
                self.assertEqual(self.x.windows("Save As"), [])
                # Back to the first control for the next case, as a user would click there.
                self.click((57, 6, 249, 12))
                self.x.key(self.win, "Escape")
        self.click(CANCEL)
        self.assertEqual(self.finish(), 0)
        self.assertEqual(os.listdir(self.dir), [])

    def test_a_failed_save_says_why_and_keeps_the_pack(self):
        self.fill(["Mirror", "2.0", "mirror.js", "", "", "Text"])
        self.click(SAVE)
        self.choose("Save As", "missing/mirror.xml")
        self.message_box("05-save-failed")
        self.assert_open()
        self.click(SAVE)
        self.choose("Save As", "mirror.xml")
        path = os.path.join(self.dir, "mirror.xml")
        self.assertEqual(self.finish(), 0)
        root = ET.parse(path).getroot()
        self.assertEqual((root.get("NAME"), root.get("VERSION")), ("Mirror", "2.0"))
        self.assertEqual(sorted(os.listdir(self.dir)), ["mirror.xml"])

    def test_a_load_replaces_what_was_typed(self):
        loaded = os.path.join(self.dir, "in.xml")
        with open(loaded, "w") as f:
            f.write('<PACKS><AUTHOR>Outside</AUTHOR><SCRIPT TYPE="Nightly" NAME="Loaded" FILENAME="l.js">'
                    '<DESCRIPTION>From the file</DESCRIPTION><HELPTEXT>a\nb\nc</HELPTEXT></SCRIPT></PACKS>')
        self.fill(["Typed", "9", "typed.js", "Me", "http://typed/", "Typed text", "typed.cfg"])
        self.shot("06-typed")
        self.click(LOAD)
        self.choose("Open", "in.xml")
        self.shot("07-loaded")
        self.assert_open()
        self.click(SAVE)
        self.choose("Save As", "out.xml")
        out = os.path.join(self.dir, "out.xml")
        self.assertEqual(self.finish(), 0)
        with open(out, "rb") as f:
            self.assertEqual(
                f.read(),
                b'<SCRIPT TYPE="FTPClient" NAME="Loaded" FILENAME="l.js"><AUTHOR>Outside</AUTHOR><WEBSITE/>'
                b'<DESCRIPTION>From the file</DESCRIPTION><CONFIG FILENAME=""/>'
                b'<HELPTEXT>a\r\nb\r\nc</HELPTEXT></SCRIPT>')

    def test_enter_answers_the_focused_push_button(self):
        loaded = os.path.join(self.dir, "in.xml")
        with open(loaded, "w") as f:
            f.write('<SCRIPT TYPE="T" NAME="Loaded" FILENAME="l.js"><DESCRIPTION>D</DESCRIPTION></SCRIPT>')
        self.fill(["Mirror", "", "mirror.js", "", "", "Text"])
        # Back to the first control (its list opens and is closed again); going back from it in
        # tab order come Cancel, Save & Exit and Load XML.
        self.click((57, 6, 249, 12))
        self.x.key(self.win, "Escape")
        self.x.key(self.win, "shift+Tab", "shift+Tab", "shift+Tab")
        self.x.key(self.win, "Return")
        self.choose("Open", "in.xml")
        self.assert_open()
        self.assertEqual(self.x.windows("Save As"), [])
        self.click((57, 6, 249, 12))
        self.x.key(self.win, "Escape")
        self.x.key(self.win, "shift+Tab")
        self.x.key(self.win, "Return")
        self.assertEqual(self.finish(), 0)
        self.assertEqual(os.listdir(self.dir), ["in.xml"])

    def test_the_context_menu_opens_the_about_box(self):
        self.click((5, 240, 10, 8), button=3)
        self.shot("08-context-menu")
        x, y = self.layout.centre(5, 240, 10, 8)
        self.x.click(self.win, x + 20, y + 8)
        about = self.x.window("About Bollard")
        self.shot("09-about")
        self.x.key(about, "Return")
        self.x.wait_gone(about)
        self.assert_open()
        self.x.key(self.win, "Escape")
        self.assertEqual(self.finish(), 0)


if __name__ == "__main__":
    unittest.main()
