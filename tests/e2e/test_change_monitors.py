"""The server's change monitors against the real daemon: config.xml edited in place and replaced
by a rename is announced once per change and reloaded; other files of its folder are not
changes of it; a change in the InfoPacks folder sends the info packs, as read anew, to the
administration client that watches the server."""
import ftplib
import os
import shutil
import unittest

from admin_link import AdminLink, admin_config, text_field
from ftpd import Daemon, reserve_port

RELOADED = "Config File change detected. Reloaded."
INFOPACKS = "InfoPacks folder change detected. Infopacks Reloaded."
CLIENT_ID = 31


def refusal_config(text):
    return '  <MESSAGE Type="AccountNotFound" Text="%s"/>\n' % text


class ConfigMonitorTest(unittest.TestCase):
    def setUp(self):
        self.d = Daemon(config_extra=refusal_config("first text"))
        self.addCleanup(self.d.close)
        self.config = os.path.join(self.d.home, "config.xml")
        with open(self.config) as f:
            self.original = f.read()
        self.d.start()

    def config_text(self, message):
        return self.original.replace(refusal_config("first text"), refusal_config(message))

    def refusal(self):
        ftp = self.d.ftp()
        try:
            ftp.login("nobody", "pw")
        except ftplib.error_perm as e:
            return str(e)
        finally:
            ftp.close()
        return ""

    def announced(self):
        return self.d.log_text().count(RELOADED)

    def test_each_edit_in_place_or_by_rename_is_announced_once_and_reloaded(self):
        self.assertIn("first text", self.refusal())
        self.assertEqual(self.announced(), 0)

        # An editor that writes the file in place.
        with open(self.config, "w") as f:
            f.write(self.config_text("second text"))
        self.d.wait_for(lambda: self.announced() >= 1, what="the in-place edit's message")
        self.d.wait_for(lambda: "second text" in self.refusal(), what="the reloaded text")

        # Other files of the folder, and a file of a subfolder, are no change of config.xml.
        with open(os.path.join(self.d.home, "notes.txt"), "w") as f:
            f.write("not the configuration")
        with open(os.path.join(self.d.home, "Scripts", "config.xml"), "w") as f:
            f.write("<CONFIGURATION/>")

        # An editor that writes a new file and renames it over the old one.
        fresh = self.config + ".new"
        with open(fresh, "w") as f:
            f.write(self.config_text("third text"))
        os.replace(fresh, self.config)
        self.d.wait_for(lambda: self.announced() >= 2, what="the replacing save's message")
        self.d.wait_for(lambda: "third text" in self.refusal(), what="the text reloaded again")
        self.assertEqual(self.announced(), 2)
        self.d.stop()
        self.assertEqual(self.announced(), 2)


class InfoPacksMonitorTest(unittest.TestCase):
    def setUp(self):
        reservation = reserve_port()
        self.addCleanup(reservation.close)
        admin_port = reservation.getsockname()[1]
        self.d = Daemon(config_extra=admin_config(admin_port))
        self.addCleanup(self.d.close)
        self.packs = os.path.join(self.d.home, "InfoPacks")
        os.makedirs(self.packs, exist_ok=True)
        with open(os.path.join(self.packs, "first.xml"), "wb") as f:
            f.write(b"<SCRIPT><NAME>first</NAME></SCRIPT>")
        self.d.start()
        self.link, code, text = AdminLink.login_when_free("127.0.0.1", admin_port, timeout=60)
        self.addCleanup(self.link.close)
        self.assertEqual(code, 1, text)
        self.link.subscribe(CLIENT_ID)

    def sent_packs(self, expected):
        """The packs of the first info-pack block that carries `expected` (a sorted list)."""
        def packs(block):
            return sorted(text_field(v) for k, v in block.lines if k == "INFOPACK_DATA")
        block = self.link.read_until(lambda b: packs(b) == expected, timeout=60, begin="INFOPACK_BEGIN")
        return packs(block)

    def test_a_change_in_the_folder_sends_the_packs_as_read_anew(self):
        # Read as ANSI text: the byte 0xE9 is an e with an acute accent.
        with open(os.path.join(self.packs, "second.xml"), "wb") as f:
            f.write(b"<SCRIPT><NAME>caf\xe9</NAME></SCRIPT>")
        self.sent_packs(["<SCRIPT><NAME>caf\u00e9</NAME></SCRIPT>", "<SCRIPT><NAME>first</NAME></SCRIPT>"])
        self.d.wait_for(lambda: INFOPACKS in self.d.log_text(), what="the InfoPacks message")

        # Every pack gone: the empty list is still sent.
        os.unlink(os.path.join(self.packs, "first.xml"))
        os.unlink(os.path.join(self.packs, "second.xml"))
        self.sent_packs([])

        # A file that is no info pack is a change of the folder too.
        with open(os.path.join(self.packs, "readme.txt"), "w") as f:
            f.write("not a pack")
        before = self.d.log_text().count(INFOPACKS)
        self.d.wait_for(lambda: self.d.log_text().count(INFOPACKS) > before, what="the next InfoPacks message")

    def test_a_folder_removed_and_made_again_is_watched_again(self):
        shutil.rmtree(self.packs)
        os.makedirs(self.packs)
        with open(os.path.join(self.packs, "again.xml"), "wb") as f:
            f.write(b"<SCRIPT><NAME>again</NAME></SCRIPT>")
        self.sent_packs(["<SCRIPT><NAME>again</NAME></SCRIPT>"])
        # The new folder's own changes are seen.
        with open(os.path.join(self.packs, "later.xml"), "wb") as f:
            f.write(b"<SCRIPT><NAME>later</NAME></SCRIPT>")
        self.sent_packs(["<SCRIPT><NAME>again</NAME></SCRIPT>", "<SCRIPT><NAME>later</NAME></SCRIPT>"])


if __name__ == "__main__":
    unittest.main()
