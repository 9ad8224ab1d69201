"""An administration client for the tests, written from the wire format alone.

The administration link is one TCP connection; each direction is one persistent zlib stream
(every send flushed with Z_SYNC_FLUSH) carrying UTF-16LE lines ending CR LF. A message is a block:
its begin keyword alone on a line, key lines ("KEY value"), its end keyword alone. "PING" and
"PONG" stand outside blocks; the server sends "PONG" every 15 seconds.

    link = AdminLink.connect("127.0.0.1", port)
    code, text = link.login("")          # SRVRPT_CODE 1 on success
    link.subscribe(7)                    # watch the server and its sessions as client id 7
    block = link.read_block(10, "PMSG_BEGIN")
    link.close()

The daemon's listener port (and the login time-out) come from config.xml; `admin_config` gives the
line for Daemon(config_extra=...).

Blocks read back are Block objects: the begin keyword, the key lines in order, and `get(key)`.
Text fields (MESSAGE, PM_MESSAGE, ...) travel as Base64 of UTF-16LE; `text_field` decodes them.
"""
import base64
import itertools
import os
import socket
import subprocess
import time
import zlib

# Begin keyword -> end keyword of every block either end sends.
BLOCK_ENDS = {
    "BEGIN_SERVERMSG": "END_SERVERMSG",
    "PMSG_BEGIN": "PMSG_END",
    "TSF_BEGIN": "TSF_END",
    "PSTMSG_BEGIN": "PSTMSG_END",
    "BEGIN_SERVERCMD": "END_SERVERCMD",
    "OPT_BEGIN": "OPT_END",
    "SRVSTAT_BEGIN": "SRVSTAT_END",
    "SRVRPT_BEGIN": "SRVRPT_END",
    "SRVPERSIST_BEGIN": "SRVPERSIST_END",
    "SCRPERSIST_BEGIN": "SCRPERSIST_END",
    "DOMPERSIST_BEGIN": "DOMPERSIST_END",
    "INFOPACK_BEGIN": "INFOPACK_END",
    "SRVTOTALSTATS_BEGIN": "SRVTOTALSTATS_END",
}

# Control actions (SERVER_ACTION) the tests use.
ACTION_SUBSCRIBE = 2
ACTION_NOTIFY_SESSION = 3
ACTION_REFRESH_ACCOUNTS = 5
ACTION_PROTOCOL_COMMAND = 7
ACTION_SEND_CONFIGURATION = 8
ACTION_LOGIN = 9
ACTION_CHANGE_PASSWORD = 10
ACTION_OPEN_SITE = 13
ACTION_CLOSE_SITE = 14
ACTION_SERVER_STATS = 15
ACTION_KICK_ALL = 16

# Session commands (PROTOCOL_COMMAND of action 7).
COMMAND_DISCONNECT = 11114


def admin_config(port, login_timeout=None):
    """The config.xml line that puts the administration listener on `port`."""
    extra = ' LoginTimeout="%d"' % login_timeout if login_timeout is not None else ""
    return '  <ADMINISTRATION Port="%d"%s/>\n' % (port, extra)


def text_field(value):
    """The text a Base64 text field carries (UTF-16LE bytes, "=" and other strays skipped)."""
    clean = "".join(c for c in value if c.isalnum() or c in "+/")
    clean += "=" * (-len(clean) % 4)
    return base64.b64decode(clean).decode("utf-16-le", errors="replace").split("\0")[0]


def base64_value(data):
    """Standard Base64 without padding, as the link writes values."""
    return base64.b64encode(data).decode("ascii").rstrip("=")


def control_block(action, sender_id=0, protocol_id=0, command=0, pass_type=0, password="",
                  old_password="", params=""):
    """The lines of an administrator command block (empty texts are left out)."""
    fields = [("SERVER_ACTION", action), ("SERVER_SENDER_ID", sender_id), ("PROTOCOL_ID", protocol_id),
              ("PROTOCOL_COMMAND", command), ("PROTOCOL_PASSTYPE", pass_type)]
    if password:
        fields.append(("PROTOCOL_PASSWORD", password))
    if old_password:
        fields.append(("PROTOCOL_OLD_PASSWORD", old_password))
    if params:
        fields.append(("PROTOCOL_PARAMS", params))
    return block_text("BEGIN_SERVERCMD", fields)


def block_text(begin, fields, end=None):
    """The text of a block: the begin line, one "KEY value" line per field, the end line."""
    lines = [begin] + ["%s %s" % (k, v) for k, v in fields] + [end or BLOCK_ENDS[begin]]
    return "".join(line + "\r\n" for line in lines)


def blocks_until(link, predicate, timeout=20):
    """Every block up to and including the first for which predicate(block, seen) holds."""
    seen = []
    deadline = time.monotonic() + timeout
    while True:
        b = link.read_block(max(0.05, deadline - time.monotonic()))
        seen.append(b)
        if predicate(b, seen):
            return seen


class Block:
    def __init__(self, begin):
        self.begin = begin
        self.lines = []  # (key, value) in arrival order

    def get(self, key, default=None):
        """The last value of a key (a repeated key keeps the last one, as the receivers do)."""
        for k, v in reversed(self.lines):
            if k == key:
                return v
        return default

    def int(self, key, default=0):
        v = self.get(key)
        try:
            return int(v)
        except (TypeError, ValueError):
            return default

    def text(self, key, default=""):
        v = self.get(key)
        return default if v is None else text_field(v)

    def __repr__(self):
        return "Block(%s, %r)" % (self.begin, self.lines)


class LinkClosed(Exception):
    pass


class AdminLink:
    def __init__(self, sock):
        self.sock = sock
        self.deflater = zlib.compressobj()
        self.inflater = zlib.decompressobj()
        self.odd = b""        # a byte of a UTF-16 unit cut by a chunk end
        self.pending = ""     # text after the last line end
        self.lines = []       # complete lines not yet read
        self.pongs = 0        # PONG lines seen
        self.closed = False

    # ---- connection -------------------------------------------------------------------------
    @classmethod
    def connect(cls, host, port, timeout=10, source=None):
        """A connected link; `source` binds the local address first (a network namespace peer)."""
        sock = socket.create_connection((host, port), timeout=timeout,
                                        source_address=(source, 0) if source else None)
        return cls(sock)

    def close(self):
        if self.sock is not None:
            try:
                self.sock.close()
            finally:
                self.sock = None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    # ---- sending ----------------------------------------------------------------------------
    def send_raw(self, data):
        """Bytes exactly as given (already compressed, or deliberately broken)."""
        self.sock.sendall(data)

    def packed(self, text):
        """The compressed form of a text on this link's stream (the stream moves on)."""
        return self.deflater.compress(text.encode("utf-16-le")) + self.deflater.flush(zlib.Z_SYNC_FLUSH)

    def send_text(self, text):
        self.send_raw(self.packed(text))

    def send_block(self, begin, fields=(), end=None):
        self.send_text(block_text(begin, fields, end))

    def send_control(self, action, **kwargs):
        self.send_text(control_block(action, **kwargs))

    # ---- receiving --------------------------------------------------------------------------
    def _receive(self, deadline):
        remaining = deadline - time.monotonic()
        if remaining <= 0:
            raise TimeoutError("nothing from the server in time")
        self.sock.settimeout(remaining)
        try:
            data = self.sock.recv(65536)
        except socket.timeout:
            raise TimeoutError("nothing from the server in time")
        except ConnectionResetError:
            data = b""
        if not data:
            self.closed = True
            raise LinkClosed("the server closed the link")
        raw = self.odd + self.inflater.decompress(data)
        if len(raw) % 2:
            raw, self.odd = raw[:-1], raw[-1:]
        else:
            self.odd = b""
        self.pending += raw.decode("utf-16-le", errors="replace")
        while True:
            cut = self.pending.find("\n")
            if cut < 0:
                break
            line, self.pending = self.pending[:cut], self.pending[cut + 1:]
            line = line.rstrip("\r")
            if line:
                self.lines.append(line)

    def read_line(self, timeout=10):
        """The next non-empty line (without its line end); PONG lines are counted and skipped."""
        deadline = time.monotonic() + timeout
        while True:
            while self.lines:
                line = self.lines.pop(0)
                if line == "PONG":
                    self.pongs += 1
                    continue
                return line
            self._receive(deadline)

    def read_block(self, timeout=10, begin=None):
        """The next whole block (of the kind `begin` when given; others are skipped)."""
        deadline = time.monotonic() + timeout
        while True:
            line = self.read_line(max(0.01, deadline - time.monotonic()))
            if line not in BLOCK_ENDS:
                continue
            block = Block(line)
            end = BLOCK_ENDS[line]
            while True:
                l2 = self.read_line(max(0.01, deadline - time.monotonic()))
                if l2 == end:
                    break
                key, _, value = l2.partition(" ")
                block.lines.append((key, value))
            if begin is None or block.begin == begin:
                return block

    def read_until(self, predicate, timeout=10, begin=None):
        """The first block for which predicate(block) holds."""
        deadline = time.monotonic() + timeout
        while True:
            block = self.read_block(max(0.01, deadline - time.monotonic()), begin)
            if predicate(block):
                return block

    def wait_pong(self, timeout=40):
        """Waits for the next PONG line; other lines are kept."""
        deadline = time.monotonic() + timeout
        start = self.pongs
        kept = []
        while self.pongs == start:
            while self.lines and self.pongs == start:
                line = self.lines.pop(0)
                if line == "PONG":
                    self.pongs += 1
                else:
                    kept.append(line)
            if self.pongs == start:
                self._receive(deadline)
        self.lines = kept + self.lines

    def wait_closed(self, timeout=10):
        """True when the server closes the link within the time (what arrives is dropped)."""
        deadline = time.monotonic() + timeout
        try:
            while True:
                self.lines.clear()
                self._receive(deadline)
        except LinkClosed:
            return True
        except TimeoutError:
            return False
        except zlib.error:
            # What arrives after broken input need not be a valid stream; the close still counts.
            return self.wait_closed_raw(max(0.01, deadline - time.monotonic()))

    def wait_closed_raw(self, timeout=10):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            self.sock.settimeout(max(0.01, deadline - time.monotonic()))
            try:
                if not self.sock.recv(65536):
                    return True
            except socket.timeout:
                return False
            except ConnectionResetError:
                return True
        return False

    def read_plain(self, timeout=10):
        """Everything until the server closes, uncompressed, as single-byte text (the refusal
        of a second administrator)."""
        deadline = time.monotonic() + timeout
        data = b""
        while time.monotonic() < deadline:
            self.sock.settimeout(max(0.01, deadline - time.monotonic()))
            try:
                chunk = self.sock.recv(65536)
            except socket.timeout:
                break
            except ConnectionResetError:
                break
            if not chunk:
                break
            data += chunk
        return data.decode("cp1252", errors="replace")

    # ---- the administrator's requests -------------------------------------------------------
    @classmethod
    def login_when_free(cls, host, port, password="", timeout=30, source=None):
        """A link logged in once the administrator slot is free: a connection refused because
        another administrator still holds the slot is tried again. Answers (link, code, text);
        the caller closes the link."""
        deadline = time.monotonic() + timeout
        while True:
            link = cls.connect(host, port, source=source)
            try:
                code, text = link.login(password, timeout=max(1, deadline - time.monotonic()))
                return link, code, text
            except (LinkClosed, TimeoutError, ConnectionError, zlib.error):
                # The refusal arrives uncompressed: it is no zlib stream.
                link.close()
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.2)


    def login(self, password="", pass_type=0, timeout=15):
        """Logs in; answers (SRVRPT_CODE, SRVRPT_REPORT) of the server's report."""
        self.send_control(ACTION_LOGIN, pass_type=pass_type, password=password)
        report = self.read_block(timeout, "SRVRPT_BEGIN")
        return report.int("SRVRPT_CODE"), report.get("SRVRPT_REPORT", "")

    def subscribe(self, client_id):
        """Watches the server and its sessions under a client id."""
        self.send_control(ACTION_SUBSCRIBE, sender_id=client_id)

    def watch_session(self, session_id, client_id):
        self.send_control(ACTION_NOTIFY_SESSION, protocol_id=session_id, sender_id=client_id)

    def protocol_command(self, session_id, command, params=""):
        self.send_control(ACTION_PROTOCOL_COMMAND, protocol_id=session_id, command=command, params=params)

    def read_state(self, predicate=lambda b: True, timeout=20):
        """The next server-state block (SRVSTAT) for which predicate(block) holds."""
        return self.read_until(predicate, timeout, "SRVSTAT_BEGIN")

def logins_script(host, port, passwords):
    """A python program that logs in once per password, each on its own connection (waiting for
    the slot), and prints the answers (code, text) as JSON; for peers run elsewhere."""
    return ("import sys, json; sys.path.insert(0, %r)\n"
            "from admin_link import AdminLink\n"
            "out = []\n"
            "for p in %r:\n"
            "    l, code, text = AdminLink.login_when_free(%r, %d, p, timeout=60)\n"
            "    l.close()\n"
            "    out.append((code, text))\n"
            "print(json.dumps(out))\n") % (os.path.dirname(os.path.abspath(__file__)), passwords, host, port)


class PeerNamespace:
    """A network namespace joined to this one by a veth pair, for a peer at an address that is not
    this machine's: `host_ip` is this end's address, `command(...)` runs a program inside. The
    test is skipped when the namespace cannot be made; it is removed at the test's clean-up."""

    _made = itertools.count()

    def __init__(self, test):
        pid, n = os.getpid(), next(self._made) % 60
        tag = "%d%d" % (pid % 1000000, n)
        self.ns = "orvikpeer" + tag
        self.host_veth, self.peer_veth = "oph" + tag, "opp" + tag
        # A /30 of its own per process and namespace.
        net = "10.%d.%d." % (200 + (pid >> 8) % 50, pid % 256)
        self.host_ip, self.peer_ip = net + str(4 * n + 1), net + str(4 * n + 2)
        test.addCleanup(self.remove)
        for cmd in (["ip", "netns", "add", self.ns],
                    ["ip", "link", "add", self.host_veth, "type", "veth", "peer", "name", self.peer_veth],
                    ["ip", "link", "set", self.peer_veth, "netns", self.ns],
                    ["ip", "addr", "add", self.host_ip + "/30", "dev", self.host_veth],
                    ["ip", "link", "set", self.host_veth, "up"],
                    self.command("ip", "addr", "add", self.peer_ip + "/30", "dev", self.peer_veth),
                    self.command("ip", "link", "set", self.peer_veth, "up"),
                    self.command("ip", "link", "set", "lo", "up")):
            r = subprocess.run(cmd, timeout=60, capture_output=True, text=True)
            if r.returncode != 0:
                test.skipTest("a network namespace cannot be made here: %s" % r.stderr.strip())

    def command(self, *argv):
        return ["ip", "netns", "exec", self.ns] + list(argv)

    def remove(self):
        subprocess.run(["ip", "link", "del", self.host_veth], timeout=60, capture_output=True)
        subprocess.run(["ip", "netns", "del", self.ns], timeout=60, capture_output=True)
