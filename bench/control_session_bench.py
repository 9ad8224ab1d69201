#!/usr/bin/env python3
"""Logins per second and the memory of idle logged-in sessions, for the Orvik FTP daemon and,
when it is installed, Debian's vsftpd as a peer.

  bench/control_session_bench.py [--seconds 10] [--clients 64] [--idle 1000] [--vsftpd] [--tls]
                                 [--slow-reverse MS]

Logins: CLIENTS connections at a time, each in a loop: connect, greeting, USER, PASS, QUIT,
spread over 8 client processes (asyncio in each) so that the client's CPU is not the limit.
With --tls every login is protected: AUTH TLS and a full handshake (no session reuse) come first,
against a self-signed certificate that the benchmark makes with openssl.
With --slow-reverse MS the reverse lookup of 127.0.0.2 takes MS milliseconds longer (a shim
preloaded into the servers, tests/e2e/slow_reverse.c), and one more client logs in from
127.0.0.2 in a loop while the logins are counted; its own logins are not counted.
Memory: the proportional set size (PSS) of the server's processes before and after IDLE
sessions have logged in and stay connected, and the difference per session.
Everything runs on loopback; the daemon gets a temporary program folder (tests/e2e/ftpd.py).
"""
import argparse
import asyncio
import json
import os
import resource
import shutil
import signal
import ssl
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
from ftpd import Daemon, free_port, listening  # noqa: E402
import slow_reverse  # noqa: E402

SLOW_CLIENT = "127.0.0.2"


class Refused(RuntimeError):
    pass


async def read_reply(reader, want=None):
    """One whole FTP reply; its code as an integer (Refused when it is not `want`)."""
    line = await reader.readline()
    if not line:
        raise ConnectionError("closed")
    code, text = line[:3], line
    if line[3:4] == b"-":
        while True:
            line = await reader.readline()
            if not line:
                raise ConnectionError("closed")
            text += line
            if line[:3] == code and line[3:4] == b" ":
                break
    if want is not None and int(code) != want:
        raise Refused(text.decode(errors="replace").strip())
    return int(code)


# The client side of protected logins (set by --tls): no verification, as for a benchmark peer.
TLS_CONTEXT = None


async def login(host, port, user, password, quit_after=True, source=None):
    reader, writer = await asyncio.open_connection(host, port, local_addr=(source, 0) if source else None)
    try:
        await read_reply(reader, 220)
        if TLS_CONTEXT is not None:
            writer.write(b"AUTH TLS\r\n")
            await read_reply(reader, 234)
            await writer.start_tls(TLS_CONTEXT)
        writer.write(b"USER %s\r\n" % user.encode())
        await read_reply(reader, 331)
        writer.write(b"PASS %s\r\n" % password.encode())
        await read_reply(reader, 230)
        if not quit_after:
            return reader, writer
        writer.write(b"QUIT\r\n")
        await read_reply(reader)
    finally:
        if quit_after:
            writer.close()
    return None


async def count_logins(host, port, user, password, clients, start, seconds, slow_client=False):
    """CLIENTS coroutines logging in a loop from START until START + SECONDS (monotonic clock);
    the logins done and failed, and when the last one ended."""
    done = 0
    failed = 0
    deadline = start + seconds
    await asyncio.sleep(max(0.0, start - time.monotonic()))

    async def slow_worker():
        # The client whose reverse zone is slow: its logins are not counted.
        while time.monotonic() < deadline:
            try:
                await login(host, port, user, password, source=SLOW_CLIENT)
            except (OSError, RuntimeError, ConnectionError, ssl.SSLError):
                await asyncio.sleep(0.01)

    async def worker():
        nonlocal done, failed
        while time.monotonic() < deadline:
            try:
                await login(host, port, user, password)
                done += 1
            except (OSError, RuntimeError, ConnectionError, ssl.SSLError):
                failed += 1
                await asyncio.sleep(0.01)

    extra = [slow_worker()] if slow_client else []
    await asyncio.gather(*(worker() for _ in range(clients)), *extra)
    return done, failed, time.monotonic()


def client_tls_context():
    """The client side of protected logins: no verification, as for a benchmark peer."""
    context = ssl.create_default_context()
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    return context


def login_client_process():
    """The body of one client process of login_rate: its task as a JSON line on standard input,
    "ready" once set up, then the start time as a line, and its counts as a JSON line at the end."""
    task = json.loads(sys.stdin.readline())
    global TLS_CONTEXT
    TLS_CONTEXT = client_tls_context() if task["tls"] else None
    print("ready", flush=True)
    start = float(sys.stdin.readline())
    done, failed, end = asyncio.run(count_logins(task["host"], task["port"], task["user"], task["password"],
                                                 task["clients"], start, task["seconds"], task["slow_client"]))
    print(json.dumps([done, failed, end]), flush=True)


# One python process cannot keep 64 logins busy against a fast server: its own CPU would be the
# limit. The clients are spread over this many processes (the same for every server measured).
LOGIN_PROCESSES = 8


async def login_rate(host, port, user, password, clients, seconds, slow_client=False, processes=None):
    """Logins per second of CLIENTS clients at a time (each: connect, greeting, USER, PASS, QUIT,
    in a loop), spread over PROCESSES client processes that start together; and the failed ones.
    The rate is all the processes' logins over the time from the start until the last ended."""
    processes = max(1, min(clients, processes or LOGIN_PROCESSES))
    shares = [clients // processes + (1 if i < clients % processes else 0) for i in range(processes)]
    procs = []
    try:
        for i, share in enumerate(shares):
            proc = await asyncio.create_subprocess_exec(sys.executable, os.path.abspath(__file__), "--login-client",
                                                        stdin=asyncio.subprocess.PIPE,
                                                        stdout=asyncio.subprocess.PIPE)
            procs.append(proc)
            task = {"host": host, "port": port, "user": user, "password": password, "clients": share,
                    "seconds": seconds, "slow_client": slow_client and i == 0, "tls": TLS_CONTEXT is not None}
            proc.stdin.write(json.dumps(task).encode() + b"\n")
        for proc in procs:
            if await asyncio.wait_for(proc.stdout.readline(), 60) != b"ready\n":
                raise RuntimeError("a login client process did not start")
        start = time.monotonic() + 0.05  # the monotonic clock is the same in every process
        for proc in procs:
            proc.stdin.write(b"%r\n" % start)
        counts = []
        for proc in procs:
            line = await asyncio.wait_for(proc.stdout.readline(), seconds + 120)
            if not line:
                raise RuntimeError("a login client process ended without its counts")
            counts.append(json.loads(line))
    finally:
        for proc in procs:
            if proc.returncode is None:
                try:
                    proc.stdin.close()
                    await asyncio.wait_for(proc.wait(), 10)
                except (OSError, asyncio.TimeoutError):
                    proc.kill()
                    await proc.wait()
    done = sum(c[0] for c in counts)
    failed = sum(c[1] for c in counts)
    return done / (max(c[2] for c in counts) - start), failed


def pss_kib(pids):
    total = 0
    for pid in pids:
        try:
            with open("/proc/%d/smaps_rollup" % pid) as f:
                for line in f:
                    if line.startswith("Pss:"):
                        total += int(line.split()[1])
        except OSError:
            pass
    return total


def cpu_seconds(pids):
    """User and system CPU time of the processes (and their reaped children)."""
    tick = os.sysconf("SC_CLK_TCK")
    total = 0
    for pid in pids:
        try:
            with open("/proc/%d/stat" % pid) as f:
                fields = f.read().rsplit(")", 1)[1].split()
            total += sum(int(v) for v in fields[11:15])
        except OSError:
            pass
    return total / tick


def process_tree(pid):
    """The process and all its descendants."""
    out = [pid]
    for p in out:
        try:
            with open("/proc/%d/task/%d/children" % (p, p)) as f:
                out.extend(int(c) for c in f.read().split())
        except OSError:
            pass
    return out


async def idle_memory(host, port, user, password, count, pids_of):
    before = pss_kib(pids_of())
    sessions = []
    batch = 50
    for i in range(0, count, batch):
        sessions += await asyncio.gather(*(login(host, port, user, password, quit_after=False)
                                           for _ in range(min(batch, count - i))))
    await asyncio.sleep(2)
    after = pss_kib(pids_of())
    for _, writer in sessions:
        writer.close()
    return before, after


def report(name, rate, failed, cpu_ms, before, after, count):
    print("%-8s logins/s %8.0f (failed %d, server CPU %.2f ms per login)   PSS before %8d KiB  after %8d KiB"
          "  per idle session %6.1f KiB" % (name, rate, failed, cpu_ms, before, after, (after - before) / count))


def measured_rate(host, port, user, password, args, pids_of):
    cpu = cpu_seconds(pids_of())
    start = time.monotonic()
    rate, failed = asyncio.run(login_rate(host, port, user, password, args.clients, args.seconds,
                                          slow_client=args.slow_reverse > 0))
    logins = rate * (time.monotonic() - start)
    cpu_ms = (cpu_seconds(pids_of()) - cpu) * 1000 / max(logins, 1)
    return rate, failed, cpu_ms


def make_certificate(folder):
    """A self-signed certificate and key (PEM files) and its Base64 SHA-1 thumbprint."""
    import base64
    import hashlib
    key, cert = os.path.join(folder, "bench.key"), os.path.join(folder, "bench.crt")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                    "-keyout", key, "-out", cert, "-days", "2", "-subj", "/CN=127.0.0.1"],
                   check=True, capture_output=True, timeout=60)
    der = subprocess.run(["openssl", "x509", "-in", cert, "-outform", "DER"], check=True, capture_output=True,
                         timeout=60).stdout
    return cert, key, base64.b64encode(hashlib.sha1(der).digest()).decode().rstrip("=")


def bench_orvik(args):
    settings = {"LOG_CLIENT_ACTIVITY": 0, "USE_SERVER_MAX": 0}
    if getattr(args, "tls", False):
        settings["SERVER_CERT"] = args.thumbprint
    d = Daemon(server_settings=settings)
    try:
        # The clients all come from one address and wait for their logins side by side.
        path = os.path.join(d.home, "config.xml")
        with open(path) as f:
            config = f.read()
        with open(path, "w") as f:
            f.write(config.replace("<SYSTEM ", '<SYSTEM PreLoginConnectionsPerAddress="0" ', 1))
        if args.slow_reverse > 0:
            d.env.update(slow_reverse.environment(d.dir, SLOW_CLIENT, args.slow_reverse))
        if getattr(args, "tls", False):
            store = os.path.join(d.home, "Certificates", "MY")
            os.makedirs(store)
            with open(os.path.join(store, "bench.pem"), "wb") as out:
                for part in (args.cert, args.key):
                    with open(part, "rb") as f:
                        out.write(f.read())
        d.add_account("bench", "Bench1", settings={"IDLE_TIMEOUT": 600, "MAX_LOGINS": 100000})
        d.start()
        # Memory first, on a fresh daemon, then the login rate.
        before, after = asyncio.run(idle_memory(d.host, d.port, "bench", "Bench1", args.idle, lambda: [d.pid]))
        time.sleep(1)
        rate, failed, cpu_ms = measured_rate(d.host, d.port, "bench", "Bench1", args, lambda: [d.pid])
        report("orvik", rate, failed, cpu_ms, before, after, args.idle)
    finally:
        d.close()


VSFTPD_CONF = """listen=YES
listen_ipv6=NO
listen_address=127.0.0.1
listen_port={port}
anonymous_enable=YES
anon_root={root}
local_enable=NO
write_enable=NO
background=NO
max_clients=0
max_per_ip=0
seccomp_sandbox=NO
secure_chroot_dir={empty}
xferlog_enable=NO
dirmessage_enable=NO
idle_session_timeout=600
"""

VSFTPD_TLS_CONF = """ssl_enable=YES
allow_anon_ssl=YES
force_anon_logins_ssl=YES
force_anon_data_ssl=NO
require_ssl_reuse=NO
rsa_cert_file={cert}
rsa_private_key_file={key}
"""


def bench_vsftpd(args):
    binary = shutil.which("vsftpd") or "/usr/sbin/vsftpd"
    if not os.path.exists(binary):
        print("vsftpd   not installed (apt-get install vsftpd to compare)")
        return
    folder = tempfile.mkdtemp(prefix="bench-vsftpd-")
    root, empty = os.path.join(folder, "root"), os.path.join(folder, "empty")
    os.makedirs(root)
    os.makedirs(empty)
    os.chmod(root, 0o555)
    port = free_port()
    conf = os.path.join(folder, "vsftpd.conf")
    with open(conf, "w") as f:
        f.write(VSFTPD_CONF.format(port=port, root=root, empty=empty))
        if getattr(args, "tls", False):
            f.write(VSFTPD_TLS_CONF.format(cert=args.cert, key=args.key))
    env = dict(os.environ)
    if args.slow_reverse > 0:
        env.update(slow_reverse.environment(folder, SLOW_CLIENT, args.slow_reverse))
    proc = subprocess.Popen([binary, conf], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env)
    try:
        deadline = time.monotonic() + 10
        while not listening(port) and time.monotonic() < deadline:
            time.sleep(0.05)
        before, after = asyncio.run(idle_memory("127.0.0.1", port, "anonymous", "bench@", args.idle,
                                                lambda: process_tree(proc.pid)))
        time.sleep(1)
        rate, failed, cpu_ms = measured_rate("127.0.0.1", port, "anonymous", "bench@", args,
                                             lambda: process_tree(proc.pid))
        report("vsftpd", rate, failed, cpu_ms, before, after, args.idle)
    finally:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
        shutil.rmtree(folder, ignore_errors=True)


def main():
    if sys.argv[1:] == ["--login-client"]:
        return login_client_process()
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--seconds", type=float, default=10)
    parser.add_argument("--clients", type=int, default=64)
    parser.add_argument("--idle", type=int, default=1000)
    parser.add_argument("--vsftpd", action="store_true", help="also measure Debian's vsftpd")
    parser.add_argument("--tls", action="store_true", help="protected logins (AUTH TLS before USER)")
    parser.add_argument("--slow-reverse", type=int, default=0, metavar="MS",
                        help="slow the reverse lookup of one more client (127.0.0.2) by MS milliseconds")
    args = parser.parse_args()
    global TLS_CONTEXT
    folder = None
    if args.tls:
        folder = tempfile.mkdtemp(prefix="bench-tls-")
        args.cert, args.key, args.thumbprint = make_certificate(folder)
        TLS_CONTEXT = client_tls_context()
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    want = args.idle * 2 + args.clients * 4 + 256
    if soft < want:
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(want, hard), hard))
    try:
        bench_orvik(args)
        if args.vsftpd:
            bench_vsftpd(args)
    finally:
        if folder:
            shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
