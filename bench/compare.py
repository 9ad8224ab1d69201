#!/usr/bin/env python3
"""The Orvik FTP daemon beside Debian's vsftpd and Pure-FTPd, in one run, on loopback: every figure
of every server, and the ratio of Orvik's figure to the best peer's.

  bench/compare.py [--pure-ftpd PATH] [--rounds 3] [--size-mib 256] [--files 10000] [--idle 1000]
                   [--many-idle 5000] [--after-seconds 60] [--seconds 5] [--only orvik,vsftpd,pure-ftpd]

(bench/compare.sh finds or unpacks the peers and runs this.)

Figures, each the median of ROUNDS rounds that take the servers in turn (interleaved):
  RETR and STOR of a SIZE MiB file by 1 and 8 clients, plain and over TLS (MB/s over all clients,
  over the data phase as bench/transfer_bench.py measures it; curl, passive, binary; PROT P over
  TLS), with the CPU the server spent per GB moved;
  LIST of a folder of FILES files, plain and over TLS (ms, median of the round's LISTs);
  logins per second by 64 clients (connect, greeting, USER, PASS, QUIT), alone and beside IDLE
  logged-in idle sessions;
  CPU of the server while IDLE logged-in sessions are idle (% of one core over 10 s, 20 s after
  they logged in), and again with MANY_IDLE sessions, which log in from several loopback
  addresses (127.0.1.1, 127.0.1.2, ...) so that no address carries more than 250 of them;
  resident memory of the server's processes when idle after the start and AFTER_SECONDS after one
  pass of the load (transfers and listings, plain and over TLS, and the login rounds) (MB);
  a login burst of 32 clients for 10 s under a limit of 1024 descriptors (bench/connection_pressure.py):
  the slowest greeting (ms) and the most descriptors held at once;
  a connect-and-close flood of 4 threads for 30 s: the rise of resident memory over idle at the
  peak and 15 s after (MB).
LISTs and logins also give the server's CPU per LIST and per login.
--figures picks groups of figures (transfers, logins, idle, burst, flood; all by default), so that
new figures can be taken without the whole comparison.
The ratio is Orvik / best peer: above 1 is better for rates, below 1 for times, CPU and memory.
"""
import argparse
import asyncio
import os
import pwd
import resource
import shutil
import signal
import ssl
import statistics
import subprocess
import sys
import tempfile
import time

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "..", "tests", "e2e"))
sys.path.insert(0, here)
from ftpd import Daemon, free_port, listening  # noqa: E402
import connection_pressure as pressure  # noqa: E402
import control_session_bench as control  # noqa: E402
import transfer_bench as transfer  # noqa: E402

MB = 1000 * 1000
LOGIN_CLIENTS = 64


class Peer:
    """A running server: where it listens, its login, the folder it serves and how to stop it."""

    def __init__(self, name, port, user, password, root, pids, stop):
        self.name, self.port, self.user, self.password = name, port, user, password
        self.root, self.pids, self.stop = root, pids, stop

    def server(self, tls):
        s = transfer.Server(self.name, self.port, self.user, self.password, self.root, "up", self.pids)
        if tls:
            s.curl_options = ["--ssl-reqd", "-k"]
        return s


rss_mb = pressure.rss_mb


def wait_listening(port, proc=None):
    deadline = time.monotonic() + 15
    while not listening(port) and time.monotonic() < deadline:
        if proc is not None and proc.poll() is not None:
            raise RuntimeError("the server ended at its start")
        time.sleep(0.05)


def stop_process(proc):
    if proc.poll() is None:
        proc.send_signal(signal.SIGTERM)
    try:
        proc.wait(timeout=15)
    except subprocess.TimeoutExpired:
        for pid in reversed(control.process_tree(proc.pid)):
            try:
                os.kill(pid, signal.SIGKILL)
            except OSError:
                pass
        proc.wait()


def start_orvik(args, work):
    settings = {"LOG_CLIENT_ACTIVITY": 0, "USE_SERVER_MAX": 0, "SERVER_CERT": args.thumbprint}
    d = Daemon(server_settings=settings)
    try:
        # The clients all come from one address and wait for their logins side by side.
        path = os.path.join(d.home, "config.xml")
        with open(path) as f:
            config = f.read()
        with open(path, "w") as f:
            f.write(config.replace("<SYSTEM ", '<SYSTEM PreLoginConnectionsPerAddress="0" ', 1))
        store = os.path.join(d.home, "Certificates", "MY")
        os.makedirs(store)
        with open(os.path.join(store, "bench.pem"), "wb") as out:
            for part in (args.cert, args.key):
                with open(part, "rb") as f:
                    out.write(f.read())
        root = os.path.join(work, "orvik-root")
        os.makedirs(os.path.join(root, "up"))
        d.add_account("bench", "Bench1", home=root, settings={"IDLE_TIMEOUT": 900, "MAX_LOGINS": 100000})
        transfer.prepare_files(root, args.source, args.files)
        d.start()
    except Exception:
        d.close()
        raise
    return Peer("orvik", d.port, "bench", "Bench1", root, lambda: [d.pid], d.close)


# Anonymous logins and uploads; TLS offered, not required, so that one server serves both.
VSFTPD_TLS_CONF = control.VSFTPD_TLS_CONF.replace("force_anon_logins_ssl=YES", "force_anon_logins_ssl=NO")


def start_vsftpd(args, work):
    binary = shutil.which("vsftpd") or "/usr/sbin/vsftpd"
    if not os.path.exists(binary):
        print("vsftpd: not installed (bench/vsftpd_peer.sh installs it)")
        return None
    root, empty = os.path.join(work, "vsftpd-root"), os.path.join(work, "vsftpd-empty")
    os.makedirs(root)
    os.makedirs(empty)
    transfer.prepare_files(root, args.source, args.files)
    up = os.path.join(root, "up")
    os.makedirs(up)
    ftp_user = pwd.getpwnam("ftp")
    os.chown(up, ftp_user.pw_uid, ftp_user.pw_gid)
    os.chmod(root, 0o555)  # vsftpd refuses an anonymous root that its user may write
    port = free_port()
    conf = os.path.join(work, "vsftpd.conf")
    with open(conf, "w") as f:
        # Logins give a password, as with the other servers.
        f.write(transfer.VSFTPD_CONF.replace("idle_session_timeout=600", "idle_session_timeout=900")
                .replace("no_anon_password=YES\n", "").format(port=port, root=root, empty=empty))
        f.write(VSFTPD_TLS_CONF.format(cert=args.cert, key=args.key))
    proc = subprocess.Popen([binary, conf], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        wait_listening(port, proc)
    except Exception:
        stop_process(proc)
        raise
    return Peer("vsftpd", port, "anonymous", "guest", root, lambda: control.process_tree(proc.pid),
                lambda: stop_process(proc))


def start_pureftpd(args, work):
    binary = args.pure_ftpd
    if not binary or not os.path.exists(binary):
        print("pure-ftpd: not found (bench/pureftpd_peer.sh unpacks Debian's package)")
        return None
    pure_pw = os.path.join(os.path.dirname(os.path.dirname(binary)), "bin", "pure-pw")
    if not os.path.exists(pure_pw):
        pure_pw = shutil.which("pure-pw")
    folder = os.path.join(work, "pure-ftpd")
    root = os.path.join(folder, "root")
    os.makedirs(os.path.join(root, "up"))
    transfer.prepare_files(root, args.source, args.files)
    ftp_user = pwd.getpwnam("ftp")
    for path in (root, os.path.join(root, "up")):
        os.chown(path, ftp_user.pw_uid, ftp_user.pw_gid)
    # One virtual user, mapped to the ftp account, in a database of its own.
    passwd, pdb = os.path.join(folder, "pureftpd.passwd"), os.path.join(folder, "pureftpd.pdb")
    subprocess.run([pure_pw, "useradd", "bench", "-u", "ftp", "-d", root, "-f", passwd],
                   input=b"Bench1\nBench1\n", check=True, capture_output=True, timeout=30)
    # pure-pw's own hash is made to be slow (seconds per login on a busy machine); the account
    # gets the SHA-512 crypt hash of a Linux account instead.
    hashed = subprocess.run(["openssl", "passwd", "-6", "Bench1"], check=True, capture_output=True, text=True,
                            timeout=30).stdout.strip()
    with open(passwd) as f:
        fields = f.read().strip().split(":")
    fields[1] = hashed
    with open(passwd, "w") as f:
        f.write(":".join(fields) + "\n")
    subprocess.run([pure_pw, "mkdb", pdb, "-f", passwd], check=True, capture_output=True, timeout=30)
    pem = os.path.join(folder, "pure-ftpd.pem")
    with open(pem, "wb") as out:
        for part in (args.key, args.cert):
            with open(part, "rb") as f:
                out.write(f.read())
    os.chmod(pem, 0o600)
    port = free_port()
    # Foreground, no name lookups, no client limits, 15 minutes of idle time, TLS offered.
    proc = subprocess.Popen([binary, "-S", "127.0.0.1,%d" % port, "-l", "puredb:" + pdb, "-E", "-H", "-A",
                             "-c", "6000", "-C", "6000", "-u", "1", "-I", "15", "-p", "40000:60000",
                             "-Y", "1", "-2", pem],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        wait_listening(port, proc)
    except Exception:
        stop_process(proc)
        raise
    return Peer("pure-ftpd", port, "bench", "Bench1", root, lambda: control.process_tree(proc.pid),
                lambda: stop_process(proc))


# ---- measurements -------------------------------------------------------------------------

class Work:
    """The CPU a server spends on a piece of work: `with Work(peer) as w:` ... then w.cpu."""

    def __init__(self, peer):
        self.peer = peer

    def __enter__(self):
        # Pure-FTPd's and vsftpd's session processes end with their sessions: their CPU is counted
        # in their parent's once it has reaped them, so the tree is taken again at the end.
        self.start = control.cpu_seconds(self.peer.pids())
        return self

    def __exit__(self, *exc):
        time.sleep(0.5)  # the ended session processes are reaped
        self.cpu = control.cpu_seconds(self.peer.pids()) - self.start
        return False


def transfer_rate(peer, args, verb, clients, tls):
    """MB/s and the server's CPU-s per GB moved."""
    with Work(peer) as work:
        rate = transfer.curl_many(peer.server(tls), clients, verb == "STOR", args.source, args.size)
    return rate, work.cpu / (clients * args.size / 1e9)


LISTS_PER_ROUND = 5


def list_ms(peer, args, tls):
    """The median ms of a LIST and the server's CPU-ms per LIST (its login included)."""
    # The LIST timing; a dedicated LIST benchmark may take its place.
    saved = control.TLS_CONTEXT
    control.TLS_CONTEXT = args.tls_context
    try:
        with Work(peer) as work:
            median, _ = transfer.list_latency(peer.server(tls), LISTS_PER_ROUND)
    finally:
        control.TLS_CONTEXT = saved
    return median * 1000, work.cpu * 1000 / LISTS_PER_ROUND


def login_rate(peer, args):
    """Logins per second and the server's CPU-ms per login."""
    with Work(peer) as work:
        start = time.monotonic()
        rate, _ = asyncio.run(control.login_rate("127.0.0.1", peer.port, peer.user, peer.password, LOGIN_CLIENTS,
                                                 args.seconds))
        logins = rate * (time.monotonic() - start)
    return rate, work.cpu * 1000 / logins if logins > 0 else None


async def log_in_idle(peer, count, sessions, source=lambda i: None):
    """Logs COUNT sessions in, 50 at a time, into SESSIONS (reader, writer pairs), the i-th from
    the address source(i) (any when None)."""
    for i in range(0, count, 50):
        sessions += await asyncio.gather(*(control.login("127.0.0.1", peer.port, peer.user, peer.password,
                                                         quit_after=False, source=source(j))
                                           for j in range(i, min(i + 50, count))))


async def idle_cpu(peer, args):
    """The server's CPU (% of a core) over IDLE_SECONDS, SETTLE_SECONDS from now."""
    # The sessions of the figures before are still being cleaned up for a while.
    await asyncio.sleep(args.settle_seconds)
    pids = peer.pids()
    cpu, start = control.cpu_seconds(pids), time.monotonic()
    await asyncio.sleep(args.idle_seconds)
    return (control.cpu_seconds(pids) - cpu) / (time.monotonic() - start) * 100


def beside_idle(peer, args):
    """With IDLE sessions logged in and idle: the server's CPU (% of a core) and then the login
    rate of 64 clients beside them."""

    async def run():
        sessions = []
        try:
            await log_in_idle(peer, args.idle, sessions)
            cpu_percent = await idle_cpu(peer, args)
            rate, _ = await control.login_rate("127.0.0.1", peer.port, peer.user, peer.password, LOGIN_CLIENTS,
                                               args.seconds)
            return cpu_percent, rate
        finally:
            for _, writer in sessions:
                writer.close()

    result = asyncio.run(run())
    time.sleep(2)  # the servers let the sessions go
    return result


SESSIONS_PER_ADDRESS = 250


def many_idle_cpu(peer, args):
    """The server's CPU (% of a core) while MANY_IDLE logged-in sessions are idle, the sessions
    spread over loopback addresses 127.0.1.1 and on, SESSIONS_PER_ADDRESS to each."""

    def source(i):
        n = i // SESSIONS_PER_ADDRESS
        return "127.0.%d.%d" % (1 + n // 254, 1 + n % 254)

    async def run():
        sessions = []
        try:
            await log_in_idle(peer, args.many_idle, sessions, source)
            return await idle_cpu(peer, args)
        finally:
            for _, writer in sessions:
                writer.close()

    try:
        result = asyncio.run(run())
    except (OSError, RuntimeError, asyncio.TimeoutError, EOFError) as e:
        sys.stderr.write("%s: %d idle sessions failed: %s\n" % (peer.name, args.many_idle, e))
        result = None
    time.sleep(5)  # the servers let the sessions go
    return result


# ---- the run ------------------------------------------------------------------------------

# (key, label, unit, higher is better)
FIGURES = []
for _tls in (False, True):
    for _verb in ("RETR", "STOR"):
        for _clients in (1, 8):
            FIGURES.append(((_verb, _clients, _tls), "%s x%d%s" % (_verb, _clients, " TLS" if _tls else ""), "MB/s",
                            True))
FIGURES += [
    (("LIST", False), "LIST of the folder", "ms", False),
    (("LIST", True), "LIST of the folder TLS", "ms", False),
    ("rss-idle", "RSS idle", "MB", False),
    ("rss-after", "RSS after the load", "MB", False),
    ("logins", "logins/s x64", "/s", True),
    ("idle-cpu", "CPU beside idle", "%", False),
    ("logins-idle", "logins/s x64 beside idle", "/s", True),
    ("many-idle-cpu", "CPU of many idle", "%", False),
    ("burst-greeting", "slowest greeting, burst under 1024 fds", "ms", False),
    ("burst-fds", "descriptors at most, burst under 1024 fds", "", False),
    ("flood-rss", "RSS rise in a connect flood", "MB", False),
    ("flood-rss-after", "RSS rise 15 s after the flood", "MB", False),
]
# The unit of the server's CPU per piece of work, for the figures that measure work.
CPU_UNITS = {key: "CPU-s/GB" for key, _, unit, _ in FIGURES if unit == "MB/s"}
CPU_UNITS.update({("LIST", False): "CPU-ms/LIST", ("LIST", True): "CPU-ms/LIST", "logins": "CPU-ms/login"})


def run(peers, args):
    begun = time.monotonic()
    results = {key: {p.name: [] for p in peers} for key, _, _, _ in FIGURES}
    cpu = {key: {p.name: [] for p in peers} for key in CPU_UNITS}

    def note(key, peer, value):
        if key in CPU_UNITS:
            value, spent = value
            cpu[key][peer.name].append(spent)
        results[key][peer.name].append(value)

    def step(text):
        print("%4.0f s  %s" % (time.monotonic() - begun, text), flush=True)

    for p in peers:
        note("rss-idle", p, rss_mb(p.pids()))
    for r in range(args.rounds if "transfers" in args.figures else 0):
        step("round %d of %d: transfers and listings" % (r + 1, args.rounds))
        for tls in (False, True):
            for verb in ("RETR", "STOR"):
                for clients in (1, 8):
                    for p in peers:
                        note((verb, clients, tls), p, transfer_rate(p, args, verb, clients, tls))
            for p in peers:
                note(("LIST", tls), p, list_ms(p, args, tls))
    for r in range(args.rounds if "logins" in args.figures else 0):
        step("round %d of %d: logins" % (r + 1, args.rounds))
        for p in peers:
            note("logins", p, login_rate(p, args))
            time.sleep(1)
    if "transfers" in args.figures or "logins" in args.figures:
        # The load has ended: what the servers give back (transfers are deleted some seconds after
        # their end, ended sessions at the next collections), they have given back by now.
        step("memory %.0f s after the load" % args.after_seconds)
        time.sleep(args.after_seconds)
        for p in peers:
            note("rss-after", p, rss_mb(p.pids()))
    if "idle" in args.figures:
        step("sessions beside %d idle ones" % args.idle)
        for p in peers:
            idle_cpu, rate = beside_idle(p, args)
            note("idle-cpu", p, idle_cpu)
            note("logins-idle", p, rate)
        step("%d idle sessions" % args.many_idle)
        for p in peers:
            note("many-idle-cpu", p, many_idle_cpu(p, args))
    for r in range(args.rounds if "burst" in args.figures else 0):
        step("round %d of %d: login bursts under 1024 descriptors" % (r + 1, args.rounds))
        for p in peers:
            worst, peak, _, _ = pressure.login_burst("127.0.0.1", p.port, p.user, p.password, p.pids)
            note("burst-greeting", p, worst)
            note("burst-fds", p, peak)
            time.sleep(1)
    for r in range(args.rounds if "flood" in args.figures else 0):
        step("round %d of %d: connect floods" % (r + 1, args.rounds))
        for p in peers:
            rise, after, _ = pressure.connect_flood("127.0.0.1", p.port, p.pids)
            note("flood-rss", p, rise)
            note("flood-rss-after", p, after)
    step("done")
    return results, cpu


def median(values):
    values = [v for v in values if v is not None]
    return statistics.median(values) if values else None


def number(v):
    return ("%.2f" % v if v < 1 else "%.1f" % v) if v < 100 else "%.0f" % v


def print_table(peers, results, cpu, args):
    names = [p.name for p in peers]
    peers_only = [n for n in names if n != "orvik"]
    print()
    print("size %d MiB, %d files listed, %d and %d idle sessions, memory %.0f s after the load, %d rounds (median)" %
          (args.size_mib, args.files, args.idle, args.many_idle, args.after_seconds, args.rounds))
    header = "| figure | " + " | ".join(names) + " | best peer | orvik / best peer | CPU per unit: " + \
        " / ".join(names) + " |"
    print(header)
    print("|" + "---|" * (len(names) + 4))
    for key, label, unit, higher in FIGURES:
        values = {n: median(results[key][n]) for n in names}
        if all(v is None for v in values.values()):
            continue  # a figure that was not taken this run
        cells = ["failed" if values[n] is None else "%s %s" % (number(values[n]), unit) for n in names]
        theirs = [(values[n], n) for n in peers_only if values[n] is not None]
        best = (max(theirs) if higher else min(theirs)) if theirs else None
        mine = values.get("orvik")
        if best is None or mine is None:
            best_text, ratio = "-", "-"
        else:
            best_text = "%s %s" % (best[1], number(best[0]))
            ratio = "%.2f" % (mine / best[0]) if best[0] > 0 else "-"
        spent = "-"
        if key in CPU_UNITS:
            per = [median(cpu[key][n]) for n in names]
            spent = " / ".join("-" if v is None else "%.3g" % v for v in per) + " " + CPU_UNITS[key]
        print("| %s | %s | %s | %s | %s |" % (label, " | ".join(cells), best_text, ratio, spent))
    print("(orvik / best peer: above 1 is better for rates, below 1 for times, CPU and memory)")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--pure-ftpd", default="", help="the Pure-FTPd program (bench/pureftpd_peer.sh)")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--size-mib", type=int, default=256)
    parser.add_argument("--files", type=int, default=10000)
    parser.add_argument("--idle", type=int, default=1000)
    parser.add_argument("--many-idle", type=int, default=5000, help="sessions of the second idle CPU figure")
    parser.add_argument("--after-seconds", type=float, default=60, help="wait before the memory after the load")
    parser.add_argument("--idle-seconds", type=float, default=10, help="length of the idle CPU measurement")
    parser.add_argument("--settle-seconds", type=float, default=20, help="wait before the idle CPU measurement")
    parser.add_argument("--seconds", type=float, default=5, help="length of each login measurement")
    parser.add_argument("--only", default="orvik,vsftpd,pure-ftpd")
    parser.add_argument("--figures", default="transfers,logins,idle,burst,flood")
    args = parser.parse_args()
    args.figures = args.figures.split(",")
    args.size = args.size_mib * 1024 * 1024
    wanted = args.only.split(",")
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    want = max(args.idle, args.many_idle) * 2 + LOGIN_CLIENTS * 8 + 1024
    if soft < want:
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(want, hard), hard))
    work = tempfile.mkdtemp(prefix="compare-bench-")
    peers = []
    try:
        args.cert, args.key, args.thumbprint = control.make_certificate(work)
        args.tls_context = ssl.create_default_context()
        args.tls_context.check_hostname = False
        args.tls_context.verify_mode = ssl.CERT_NONE
        args.source = os.path.join(work, "source.bin")
        with open(args.source, "wb") as f:
            block = os.urandom(1024 * 1024)
            for _ in range(args.size_mib):
                f.write(block)
        for name, start in (("orvik", start_orvik), ("vsftpd", start_vsftpd), ("pure-ftpd", start_pureftpd)):
            if name in wanted:
                peer = start(args, work)
                if peer:
                    peers.append(peer)
        time.sleep(1)
        results, cpu = run(peers, args)
        print_table(peers, results, cpu, args)
    finally:
        for p in peers:
            try:
                p.stop()
            except Exception as e:  # the others are still stopped
                sys.stderr.write("%s: stop failed: %s\n" % (p.name, e))
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
