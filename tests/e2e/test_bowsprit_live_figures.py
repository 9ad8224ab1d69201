"""The server object's live figures through bowsprit-call, read from a statistics map that a
stand-in for the FTP service creates and writes: before the map exists, each property against the
values written, and the figures of a restarted service."""
import unittest

from bowsprit_host import BowspritHost

# (property, offset) of the fields of the map, by kind.
TEXTS = [("ServerName", 0), ("VersionString", 1024), ("TimeZoneName", 2048), ("InstallFolder", 3072)]
LONGS = [("ConnectedUsers", 13316), ("FilesDownloaded", 13320), ("FilesUploaded", 13324), ("KBDownloaded", 13328),
         ("KBUploaded", 13332), ("ActiveDownloads", 13336), ("ActiveUploads", 13340), ("TimeZoneBias", 13344)]
DOUBLES = [("PeakDownloadBandwidth", 13360), ("PeakUploadBandwidth", 13368), ("DownloadBandwidth", 13376),
           ("UploadBandwidth", 13384)]


def ansi(text):
    return text.encode("cp1252").hex() + "00"


class LiveFiguresTest(unittest.TestCase):
    def setUp(self):
        self.host = BowspritHost()
        self.addCleanup(self.host.close)
        self.s = self.host.session()
        self.addCleanup(self.s.close)
        self.assertEqual(self.s("create s Bowsprit.Server"), "0x00000000 VT_DISPATCH object")

    def get(self, prop):
        return self.s("get s " + prop)

    def fake(self):
        fake = self.host.fake_halyard()
        self.addCleanup(fake.close)
        return fake

    def write_figures(self, fake, base):
        """Writes figures that differ from field to field and from one base to another."""
        fake("stats")
        for i, (_, offset) in enumerate(TEXTS):
            fake("bytes %d %s" % (offset, ansi("text %d of %d \u00e9t\u00e9" % (i, base))))
        for i, (_, offset) in enumerate(LONGS):
            fake("int %d %d" % (offset, base + i))
        for i, (_, offset) in enumerate(DOUBLES):
            fake("double %d %s" % (offset, base + i + 0.5))
        fake("double 13348 %s" % (46000.25 + base), "int 13312 0", "int 13356 1")

    def assert_figures(self, base):
        for i, (prop, _) in enumerate(TEXTS):
            self.assertEqual(self.get(prop), "0x00000000 VT_BSTR text %d of %d \u00e9t\u00e9" % (i, base))
        for i, (prop, _) in enumerate(LONGS):
            self.assertEqual(self.get(prop), "0x00000000 VT_I4 %d" % (base + i))
        for i, (prop, _) in enumerate(DOUBLES):
            self.assertEqual(self.get(prop), "0x00000000 VT_R8 %s" % (base + i + 0.5))
        self.assertEqual(self.get("StartTime"), "0x00000000 VT_DATE %s" % (46000.25 + base))
        self.assertEqual(self.get("IsOnline"), "0x00000000 VT_BOOL -1")
        self.assertEqual(self.get("IsSiteOpen"), "0x00000000 VT_BOOL -1")

    def test_figures_before_and_after_the_map_exists(self):
        # The object was made before the map: the time-zone name does not look for it.
        fake = self.fake()
        self.write_figures(fake, 100)
        self.assertEqual(self.get("TimeZoneName"), "0x00000001 VT_BSTR ")
        self.assertEqual(self.get("IsOnline"), "0x00000000 VT_BOOL -1")
        self.assert_figures(100)

    def test_answers_without_the_map(self):
        expected = {"IsOnline": "0x00000001 VT_BOOL 0", "IsSiteOpen": "0x00000001 VT_BOOL 0",
                    "FilesUploaded": "0x00000001 VT_I4 45", "FilesDownloaded": "0x00000001 VT_I4 45",
                    "ConnectedUsers": "0x00000001 VT_I4 0", "TimeZoneBias": "0x00000001 VT_I4 0",
                    "ServerName": "0x00000001 VT_BSTR ", "TimeZoneName": "0x00000001 VT_BSTR ",
                    "UploadBandwidth": "0x00000000 VT_R8 0", "PeakDownloadBandwidth": "0x00000000 VT_R8 0",
                    "StartTime": "0x00000001 - -"}
        for prop, line in expected.items():
            with self.subTest(prop):
                self.assertEqual(self.get(prop), line)

    def test_flags_and_a_full_text_field(self):
        fake = self.fake()
        fake("stats", "bytes 3072 " + "41" * 1023 + "00")
        self.assertEqual(self.get("InstallFolder"), "0x00000000 VT_BSTR " + "A" * 1023)
        # Only 1 means the server does not listen.
        for value, online in [(1, "0"), (2, "-1"), (0, "-1")]:
            fake("int 13312 %d" % value)
            self.assertEqual(self.get("IsOnline"), "0x00000000 VT_BOOL " + online)
        for value, open_ in [(0, "0"), (7, "-1")]:
            fake("int 13356 %d" % value)
            self.assertEqual(self.get("IsSiteOpen"), "0x00000000 VT_BOOL " + open_)

    def test_figures_follow_a_restarted_service(self):
        first = self.fake()
        self.write_figures(first, 100)
        self.assert_figures(100)
        # A service that ends removes its map; the figures are gone with it.
        first("unstats")
        self.assertEqual(self.get("FilesUploaded"), "0x00000001 VT_I4 45")
        first("stats", "int 13324 7")
        self.assertEqual(self.get("FilesUploaded"), "0x00000000 VT_I4 7")
        # One that crashed leaves its map behind; the next one makes a new one under the name.
        first.kill()
        second = self.fake()
        self.write_figures(second, 200)
        self.assert_figures(200)


if __name__ == "__main__":
    unittest.main()
