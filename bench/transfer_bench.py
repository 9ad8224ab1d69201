#!/usr/bin/env python3
"""Transfer speed of the Orvik FTP daemon beside Debian's vsftpd in the same run: RETR and STOR
of a 256 MiB file by 1 and by 8 clients at a time (MB/s over all clients), the latency of a LIST
of a folder of 10 000 files, and the login rate and idle-session memory of
control_session_bench.py. Each figure is printed with its ratio to vsftpd's.

  bench/transfer_bench.py [--size-mib 256] [--clients 1,8] [--files 10000] [--rounds 3] [--vsftpd] [--tls]

Transfers run with curl (passive, binary) so that both servers face the same client; the data
lands in /dev/null or is read from one prepared file. Everything stays on loopback.
With --tls the control and data connections of every transfer and login are protected (curl
--ssl-reqd, PROT P), against a self-signed certificate that the benchmark makes with openssl.
"""
import argparse
import ftplib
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
import control_session_bench as control  # noqa: E402
import list_bench  # noqa: E402

MB = 1000 * 1000


class Server:
    """Where a benchmark runs: address, login, the folder the server serves and the remote
    folder that takes uploads."""

    def __init__(self, name, port, user, password, root, upload_folder, pids):
        self.name, self.port, self.user, self.password = name, port, user, password
        self.root, self.upload_folder, self.pids = root, upload_folder, pids
        self.curl_options = []  # --tls: protected control and data connections

    def url(self, path):
        return "ftp://%s:%s@127.0.0.1:%d/%s" % (self.user, self.password, self.port, path)


def prepare_files(root, source, files):
    """The file to download (a hard link to the source) and the folder of many small files."""
    os.link(source, os.path.join(root, "big.bin"))
    listed = os.path.join(root, "many")
    os.makedirs(listed)
    for i in range(files):
        with open(os.path.join(listed, "file-%05d.dat" % i), "wb") as f:
            f.write(b"x" * (i % 512))


def curl_many(server, clients, upload, source, size):
    """MB/s of `clients` curls moving the file at once, over the data phase: from the first
    curl's data connection being up to the end of the last curl; None when one failed.

    The logins and data connection set-ups before it are left out (the login figures measure
    them): curl 7.88 opens the data connection only at its next timer (200 ms) when the reply to
    EPSV or PASV is already there as it looks right after sending the command, which a fast
    server's reply on loopback often is, and that client's wait would otherwise be counted as the
    server's transfer time. Every server is measured the same way."""
    procs = []
    for i in range(clients):
        if upload:
            args = ["-T", source, server.url("%s/up-%d.bin" % (server.upload_folder, i))]
        else:
            args = ["-o", "/dev/null", server.url("big.bin")]
        started = time.monotonic()
        procs.append((started, subprocess.Popen(
            ["curl", "-sS", "--max-time", "600", "--ftp-pasv", "-w", "%{time_pretransfer} %{time_total}\n"] +
            server.curl_options + args, stdout=subprocess.PIPE, stderr=subprocess.PIPE)))
    failed = False
    first, last = None, None
    for started, p in procs:
        out, err = p.communicate(timeout=900)
        if p.returncode != 0:
            failed = True
            sys.stderr.write("%s: curl failed: %s\n" % (server.name, err.decode(errors="replace").strip()))
            continue
        pretransfer, total = (float(v) for v in out.split()[-2:])
        first = started + pretransfer if first is None else min(first, started + pretransfer)
        last = started + total if last is None else max(last, started + total)
    if upload:
        for i in range(clients):
            path = os.path.join(server.root, server.upload_folder, "up-%d.bin" % i)
            got = os.path.getsize(path) if os.path.exists(path) else -1
            if got != size:
                failed = True
                sys.stderr.write("%s: upload %d arrived with %d bytes\n" % (server.name, i, got))
            else:
                os.remove(path)
    return None if failed or last <= first else clients * size / (last - first) / MB


def list_latency(server, rounds):
    """Median seconds of one LIST of the folder of many files, from the data connection's set-up
    and the command to the final 226, and its line count. The data is read in large blocks and its
    lines counted on the bytes (list_bench.list_lines), the same for every server: the figure is
    the server's, not python's line splitting."""
    if server.curl_options:
        ftp = ftplib.FTP_TLS(context=control.TLS_CONTEXT)
        ftp.connect("127.0.0.1", server.port, timeout=60)
        ftp.login(server.user, server.password)
        ftp.prot_p()
    else:
        ftp = ftplib.FTP()
        ftp.connect("127.0.0.1", server.port, timeout=60)
        ftp.login(server.user, server.password)
    times = []
    count = 0
    for _ in range(rounds):
        start = time.monotonic()
        count = list_bench.list_lines(ftp, "LIST many")
        times.append(time.monotonic() - start)
    ftp.quit()
    return statistics.median(times), count


def measure(server, args, source, size):
    figures = {}
    for clients in args.clients:
        for upload in (False, True):
            rates = [curl_many(server, clients, upload, source, size) for _ in range(args.rounds)]
            rates = [r for r in rates if r is not None]
            figures[("STOR" if upload else "RETR", clients)] = max(rates) if rates else None
    figures["LIST"] = list_latency(server, args.rounds * 3)
    return figures


def ratio(mine, theirs, higher_is_better=True):
    if not mine or not theirs:
        return "   n/a"
    return "%6.2fx" % ((mine / theirs) if higher_is_better else (theirs / mine))


def print_figures(results, args):
    names = list(results)
    print()
    print("%-22s" % "" + "".join("%16s" % n for n in names) + "   orvik/vsftpd")
    for clients in args.clients:
        for verb in ("RETR", "STOR"):
            row = [results[n].get((verb, clients)) for n in names]
            text = "".join("%11.0f MB/s" % r if r else "%16s" % "failed" for r in row)
            print("%-22s%s   %s" % ("%s x%d (MB/s)" % (verb, clients), text,
                                     ratio(row[0], row[1]) if len(row) > 1 else ""))
    row = [results[n]["LIST"] for n in names]
    text = "".join("%12.1f ms " % (r[0] * 1000) for r in row)
    print("%-22s%s   %s  (%s lines)" % ("LIST %d files" % args.files, text,
                                       ratio(row[0][0], row[1][0], False) if len(row) > 1 else "",
                                       "/".join(str(r[1]) for r in row)))
    print("(ratios above 1 mean Orvik is faster)")


def orvik_server(args, work, source):
    settings = {"LOG_CLIENT_ACTIVITY": 0, "USE_SERVER_MAX": 0}
    if args.tls:
        settings["SERVER_CERT"] = args.thumbprint
    d = Daemon(server_settings=settings)
    if args.tls:
        store = os.path.join(d.home, "Certificates", "MY")
        os.makedirs(store)
        with open(os.path.join(store, "bench.pem"), "wb") as out:
            for part in (args.cert, args.key):
                with open(part, "rb") as f:
                    out.write(f.read())
    home = os.path.join(work, "orvik-root")
    os.makedirs(os.path.join(home, "up"))
    d.add_account("bench", "Bench1", home=home, settings={"IDLE_TIMEOUT": 600, "MAX_LOGINS": 100000})
    prepare_files(home, source, args.files)
    d.start()
    server = Server("orvik", d.port, "bench", "Bench1", home, "up", lambda: [d.pid])
    if args.tls:
        server.curl_options = ["--ssl-reqd", "-k"]
    return d, server


# The control benchmark's configuration, with anonymous uploads into a folder of the ftp user.
VSFTPD_CONF = control.VSFTPD_CONF.replace("write_enable=NO\n", "") + """no_anon_password=YES
anon_upload_enable=YES
anon_other_write_enable=YES
write_enable=YES
data_connection_timeout=600
pasv_min_port=40000
pasv_max_port=60000
"""


def vsftpd_server(args, work, source):
    binary = shutil.which("vsftpd") or "/usr/sbin/vsftpd"
    if not os.path.exists(binary):
        print("vsftpd   not installed (bench/transfer_bench.sh installs it)")
        return None, None
    root, empty = os.path.join(work, "vsftpd-root"), os.path.join(work, "vsftpd-empty")
    os.makedirs(root)
    os.makedirs(empty)
    prepare_files(root, source, args.files)
    up = os.path.join(root, "up")
    os.makedirs(up)
    ftp_user = pwd.getpwnam("ftp")
    os.chown(up, ftp_user.pw_uid, ftp_user.pw_gid)
    # vsftpd refuses an anonymous root that its user may write.
    os.chmod(root, 0o555)
    port = free_port()
    conf = os.path.join(work, "vsftpd.conf")
    with open(conf, "w") as f:
        f.write(VSFTPD_CONF.format(port=port, root=root, empty=empty))
        if args.tls:
            f.write(control.VSFTPD_TLS_CONF.replace("force_anon_data_ssl=NO", "force_anon_data_ssl=YES")
                    .format(cert=args.cert, key=args.key))
    proc = subprocess.Popen([binary, conf], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    deadline = time.monotonic() + 10
    while not listening(port) and time.monotonic() < deadline:
        time.sleep(0.05)
    server = Server("vsftpd", port, "anonymous", "guest", root, "up", lambda: control.process_tree(proc.pid))
    if args.tls:
        server.curl_options = ["--ssl-reqd", "-k"]
    return proc, server


def stop_process(proc):
    proc.send_signal(signal.SIGTERM)
    try:
        proc.wait(timeout=10)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--size-mib", type=int, default=256)
    parser.add_argument("--clients", default="1,8")
    parser.add_argument("--files", type=int, default=10000)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--vsftpd", action="store_true", help="also measure Debian's vsftpd")
    parser.add_argument("--no-sessions", action="store_true", help="skip the login and idle-memory figures")
    parser.add_argument("--seconds", type=float, default=5)
    parser.add_argument("--idle", type=int, default=500)
    parser.add_argument("--tls", action="store_true", help="protected control and data connections")
    args = parser.parse_args()
    args.clients = [int(c) for c in args.clients.split(",")]
    args.login_clients = 64
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    want = args.idle * 2 + 1024
    if soft < want:
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(want, hard), hard))
    work = tempfile.mkdtemp(prefix="transfer-bench-")
    if args.tls:
        args.cert, args.key, args.thumbprint = control.make_certificate(work)
        control.TLS_CONTEXT = ssl.create_default_context()
        control.TLS_CONTEXT.check_hostname = False
        control.TLS_CONTEXT.verify_mode = ssl.CERT_NONE
    source = os.path.join(work, "source.bin")
    size = args.size_mib * 1024 * 1024
    with open(source, "wb") as f:
        block = os.urandom(1024 * 1024)
        for _ in range(args.size_mib):
            f.write(block)
    results = {}
    try:
        d, server = orvik_server(args, work, source)
        try:
            results["orvik"] = measure(server, args, source, size)
        finally:
            d.close()
        if args.vsftpd:
            proc, server = vsftpd_server(args, work, source)
            if proc:
                try:
                    results["vsftpd"] = measure(server, args, source, size)
                finally:
                    stop_process(proc)
        print_figures(results, args)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    if not args.no_sessions:
        # Logins per second and idle memory, from the control-session benchmark.
        print()
        session_args = argparse.Namespace(seconds=args.seconds, clients=args.login_clients, idle=args.idle,
                                          vsftpd=args.vsftpd, tls=args.tls)
        cert_folder = None
        if args.tls:
            # The certificate went with the work folder; the login figures make their own.
            cert_folder = tempfile.mkdtemp(prefix="transfer-bench-tls-")
            session_args.cert, session_args.key, session_args.thumbprint = control.make_certificate(cert_folder)
        try:
            control.bench_orvik(session_args)
            if args.vsftpd:
                control.bench_vsftpd(session_args)
        finally:
            if cert_folder:
                shutil.rmtree(cert_folder, ignore_errors=True)


if __name__ == "__main__":
    main()
