#!/usr/bin/env python3
"""Latency of one LIST against any FTP server: p50, p90 and the lines listed over a number of
rounds. A round is timed from the data connection's set-up (PASV and connect) and the command to
the final 226 reply. The data connection is read in large blocks and its lines counted on the
bytes, so that the figure is the server's, not the client's line splitting (the same work for
every server); --retrlines times python3's ftplib.retrlines instead, which splits and decodes each
line and adds tens of milliseconds for 10 000 lines.

  bench/list_bench.py HOST PORT USER PASSWORD [--path many] [--rounds 30] [--command LIST] [--retrlines]
  bench/list_bench.py --serve 10000 [--rounds 30] [--retrlines]

With --serve the daemon of this build (ORVIK_BUILD_DIR, default build/) is started on a free
loopback port with a folder "many" of that many files, measured, and stopped; the server's folder
is removed afterwards. Another harness can call the first form against each server it runs.
"""
import argparse
import ftplib
import os
import ssl
import shutil
import statistics
import sys
import tempfile
import time


BLOCK = 1 << 20


def list_lines(ftp, command):
    """Runs one listing command on a logged-in ftplib session (PASV, connect, command, 150, data,
    226) and answers its line count. The data is read in large blocks and its lines counted on the
    bytes."""
    count = 0
    with ftp.transfercmd(command) as conn:
        while True:
            block = conn.recv(BLOCK)
            if not block:
                break
            count += block.count(b"\n")
        # As ftplib's own readers do: a TLS data connection ends with its close notify.
        if isinstance(conn, ssl.SSLSocket):
            conn.unwrap()
    ftp.voidresp()
    return count


def measure(host, port, user, password, path, rounds, command="LIST", tls=False, retrlines=False):
    """Seconds of each listing, and the line count of the last one."""
    if tls:
        context = ssl.create_default_context()
        context.check_hostname = False
        context.verify_mode = ssl.CERT_NONE
        ftp = ftplib.FTP_TLS(context=context)
    else:
        ftp = ftplib.FTP()
    ftp.connect(host, port, timeout=60)
    ftp.login(user, password)
    if tls:
        ftp.prot_p()
    times, count = [], 0
    try:
        line = "%s %s" % (command, path) if path else command
        for _ in range(rounds):
            start = time.perf_counter()
            if retrlines:
                lines = []
                ftp.retrlines(line, lines.append)
                count = len(lines)
            else:
                count = list_lines(ftp, line)
            times.append(time.perf_counter() - start)
        ftp.quit()
    finally:
        ftp.close()
    return times, count


def report(name, times, count):
    times = sorted(times)
    p90 = times[min(len(times) - 1, int(len(times) * 0.9))]
    print("%s: %d lines, p50 %.1f ms, p90 %.1f ms, min %.1f ms (%d rounds)" %
          (name, count, statistics.median(times) * 1000, p90 * 1000, times[0] * 1000, len(times)))


def serve_and_measure(files, args):
    here = os.path.dirname(os.path.abspath(__file__))
    sys.path.insert(0, os.path.join(here, "..", "tests", "e2e"))
    from ftpd import Daemon
    work = tempfile.mkdtemp(prefix="list-bench-")
    try:
        d = Daemon(server_settings={"LOG_CLIENT_ACTIVITY": 0})
        try:
            home = os.path.join(work, "root")
            many = os.path.join(home, "many")
            os.makedirs(many)
            for i in range(files):
                with open(os.path.join(many, "file-%05d.dat" % i), "wb") as f:
                    f.write(b"x" * (i % 512))
            d.add_account("bench", "Bench1", home=home, settings={"IDLE_TIMEOUT": 600})
            d.start()
            measure("127.0.0.1", d.port, "bench", "Bench1", "many", 2, args.command)  # warm caches
            times, count = measure("127.0.0.1", d.port, "bench", "Bench1", "many", args.rounds, args.command,
                                   retrlines=args.retrlines)
            report("orvik %s of %d files" % (args.command, files), times, count)
        finally:
            d.close()
    finally:
        shutil.rmtree(work, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("host", nargs="?")
    parser.add_argument("port", nargs="?", type=int)
    parser.add_argument("user", nargs="?")
    parser.add_argument("password", nargs="?")
    parser.add_argument("--path", default="many")
    parser.add_argument("--rounds", type=int, default=30)
    parser.add_argument("--command", default="LIST")
    parser.add_argument("--tls", action="store_true", help="AUTH TLS and PROT P (certificate not checked)")
    parser.add_argument("--retrlines", action="store_true", help="read the listing with ftplib.retrlines")
    parser.add_argument("--serve", type=int, metavar="FILES", help="start this build's daemon with FILES files")
    args = parser.parse_args()
    if args.serve:
        serve_and_measure(args.serve, args)
        return
    if not (args.host and args.port and args.user and args.password is not None):
        parser.error("give HOST PORT USER PASSWORD, or --serve FILES")
    times, count = measure(args.host, args.port, args.user, args.password, args.path, args.rounds, args.command,
                           args.tls, args.retrlines)
    report("%s:%d %s %s" % (args.host, args.port, args.command, args.path), times, count)


if __name__ == "__main__":
    main()
