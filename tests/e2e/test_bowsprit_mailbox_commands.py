"""The server object's commands to the FTP service through bowsprit-call: the requests a stand-in's
mailbox thread finds, byte for byte, and the answers when the mailbox, its mutex or the reply is
missing, the mutex was abandoned, or a reply came too late."""
import os
import struct
import unittest

from bowsprit_host import BowspritHost

WAIT_MS = 1500  # the server's mailbox waits, shortened for these tests
TRUE = "0x00000000 VT_BOOL -1"
FALSE = "0x00000000 VT_BOOL 0"
SLOTS = [20, 548, 1076, 1604]


def slot_type(block, i):
    return struct.unpack_from("<H", block, SLOTS[i])[0]


def slot_value(block, i, fmt="<i"):
    return struct.unpack_from(fmt, block, SLOTS[i] + 8)[0]


def slot_text(block, i):
    return block[SLOTS[i] + 16:SLOTS[i] + 16 + 512]


class MailboxCommandsTest(unittest.TestCase):
    def setUp(self):
        self.host = BowspritHost(env={"ORVIK_MAILBOX_WAIT_MS": str(WAIT_MS)})
        self.addCleanup(self.host.close)
        self.s = self.host.session()
        self.addCleanup(self.s.close)
        self.assertEqual(self.s("create s Bowsprit.Server"), "0x00000000 VT_DISPATCH object")

    def fake(self, *setup):
        fake = self.host.fake_halyard()
        self.addCleanup(fake.close)
        fake(*setup)
        return fake

    def test_requests_byte_for_byte(self):
        fake = self.fake("mailbox")
        self.assertEqual(self.s('call s KickIP "10.0.0.5" bool:-1'), TRUE)
        block = fake.request(1)
        self.assertEqual(len(block), 13392)
        self.assertEqual(struct.unpack_from("<i", block, 16)[0], 7)
        self.assertEqual((slot_type(block, 0), slot_value(block, 0)), (8, 8))
        self.assertEqual(slot_text(block, 0), b"10.0.0.5" + bytes(504))
        self.assertEqual((slot_type(block, 1), slot_value(block, 1, "<h")), (11, -1))
        self.assertEqual((slot_type(block, 2), slot_type(block, 3)), (0, 0))

        self.assertEqual(self.s('call s CloseSite ""'), TRUE)
        block = fake.request(2)
        self.assertEqual(struct.unpack_from("<i", block, 16)[0], 2)
        self.assertEqual((slot_type(block, 0), slot_value(block, 0)), (3, 0))
        self.assertEqual(slot_text(block, 0), bytes(512))
        self.assertEqual(slot_type(block, 1), 0)

        reason = "".join(chr(ord("a") + i % 26) for i in range(600))
        self.assertEqual(self.s('call s CloseSite "%s"' % reason), TRUE)
        block = fake.request(3)
        self.assertEqual(slot_value(block, 0), 600)
        self.assertEqual(slot_text(block, 0), reason[:512].encode())

        # Outside Windows-1252: the code page's replacement, the length still in UTF-16 units.
        odd = "Zeit f\u00fcr \u65e5\u672c \U0001F600 \u20ac"
        self.assertEqual(self.s('call s KickUser "%s" bool:0' % odd), TRUE)
        block = fake.request(4)
        self.assertEqual(struct.unpack_from("<i", block, 16)[0], 8)
        self.assertEqual((slot_type(block, 0), slot_value(block, 0)), (8, len(odd.encode("utf-16-le")) // 2))
        encoded = odd.encode("cp1252", errors="replace")
        self.assertEqual(slot_text(block, 0), encoded + bytes(512 - len(encoded)))
        self.assertEqual((slot_type(block, 1), slot_value(block, 1, "<h")), (11, 0))

        # A number carries no text: the area keeps what the request before left there.
        self.assertEqual(self.s("call s KickID 5 bool:1"), TRUE)
        block = fake.request(5)
        self.assertEqual(struct.unpack_from("<i", block, 16)[0], 6)
        self.assertEqual((slot_type(block, 0), slot_value(block, 0)), (3, 5))
        self.assertEqual(slot_text(block, 0), encoded + bytes(512 - len(encoded)))
        self.assertEqual((slot_type(block, 1), slot_value(block, 1, "<h")), (11, 1))

        codes = [("OpenSite", 1), ("ClearUserDBCache", 3), ("CloseServer", 4), ("OpenServer", 5),
                 ("ReloadServerSettings", 9)]
        for n, (method, code) in enumerate(codes, start=6):
            self.assertEqual(self.s("call s " + method), TRUE)
            block = fake.request(n)
            self.assertEqual(struct.unpack_from("<i", block, 16)[0], code)
            self.assertEqual(slot_type(block, 0), 0)
        self.assertEqual(self.s('call s RemoveIPBan "10.0.0.9"'), TRUE)
        block = fake.request(11)
        self.assertEqual((struct.unpack_from("<i", block, 16)[0], slot_type(block, 0), slot_value(block, 0)),
                         (10, 8, 8))
        # Every request has an identifier of its own.
        self.assertEqual(len({fake.request(n)[:16] for n in range(1, 12)}), 11)

    def test_answers(self):
        fake = self.fake("mailbox", "next answer 0 0", "next answer -1 200")
        self.assertEqual(self.s("call s OpenSite"), FALSE)
        self.assertEqual(self.s("call s OpenSite"), TRUE)

    def test_without_the_service(self):
        # No mailbox at all.
        self.assertEqual(self.s("call s OpenSite"), FALSE)
        # A mailbox without its mutex: nothing is sent.
        fake = self.fake("mailbox nomutex")
        self.assertEqual(self.s('call s KickIP "10.0.0.5" bool:0'), FALSE)
        fake.close()
        # A mailbox whose service does not answer.
        fake = self.fake("mailbox", "next mute")
        self.assertEqual(self.s("call s OpenServer"), FALSE)
        self.assertTrue(fake.request(1))
        # The next command of a restarted service reaches the new mailbox.
        fake.kill()
        fake = self.fake("mailbox")
        self.assertEqual(self.s("call s OpenServer"), TRUE)
        self.assertTrue(fake.request(1))

    def test_abandoned_mutex(self):
        fake = self.fake("mailbox", "abandon")
        self.assertEqual(self.s("call s CloseServer"), FALSE)
        self.assertEqual(self.s("call s CloseServer"), TRUE)
        # Only the second command was sent.
        self.assertEqual(struct.unpack_from("<i", fake.request(1), 16)[0], 4)
        self.assertFalse(fake.has_request(2))

    def test_late_reply_is_not_the_next_answer(self):
        # The first answer comes after the server stopped waiting; it stays signalled.
        fake = self.fake("mailbox", "next answer -1 %d" % (WAIT_MS + 1000), "next answer -1 300",
                         "next answer 0 300")
        self.assertEqual(self.s("call s OpenSite"), FALSE)
        fake.wait_file("replied-1")
        # The next commands wait for answers of their own.
        self.assertEqual(self.s('call s CloseSite "late"'), TRUE)
        self.assertEqual(self.s("call s OpenSite"), FALSE)
        self.assertEqual(struct.unpack_from("<i", fake.request(2), 16)[0], 2)

if __name__ == "__main__":
    unittest.main()
