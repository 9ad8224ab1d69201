#!/usr/bin/env python3
"""Two loads of short connections, and what they cost the server:

  login burst: CLIENTS threads of python3's ftplib connect, log in and quit as fast as they can
    for SECONDS while the server's descriptor limit is NOFILE (set on its running processes with
    prlimit, put back afterwards): the slowest greeting, the most descriptors the server's
    processes held at once, the logins made;
  connect flood: THREADS threads connect and close at once, sending nothing, for SECONDS: the
    rise of the server's resident memory over its idle figure at the peak and SETTLE seconds after.

  bench/connection_pressure.py [--clients 32] [--burst-seconds 10] [--nofile 1024]
                               [--flood-seconds 30] [--threads 4] [--settle 15] [--ban]

Standalone it measures the daemon of this build (ORVIK_BUILD_DIR, default build/) with its
default settings on a free loopback port; --ban lets the flood come from an address the server
has banned for connecting too often. bench/compare.py takes the same figures of every server.
"""
import argparse
import ftplib
import os
import resource
import socket
import sys
import threading
import time


def fd_count(pids):
    total = 0
    for pid in pids:
        try:
            total += len(os.listdir("/proc/%d/fd" % pid))
        except OSError:
            pass
    return total


def rss_mb(pids):
    total = 0
    for pid in pids:
        try:
            with open("/proc/%d/status" % pid) as f:
                for line in f:
                    if line.startswith("VmRSS:"):
                        total += int(line.split()[1])
        except OSError:
            pass
    return total / 1024


def login_burst(host, port, user, password, pids, clients=32, seconds=10.0, nofile=1024):
    """(slowest greeting in ms, peak descriptors, logins, failed logins). pids() answers the
    server's processes; new ones inherit the limit from the one that forks them."""
    saved = {}
    for pid in pids():
        try:
            saved[pid] = resource.prlimit(pid, resource.RLIMIT_NOFILE)
            resource.prlimit(pid, resource.RLIMIT_NOFILE, (nofile, saved[pid][1]))
        except OSError:
            pass
    lock = threading.Lock()
    stop = time.monotonic() + seconds
    worst, logins, failed, peak = [0.0], [0], [0], [fd_count(pids())]
    done = threading.Event()

    def client():
        while time.monotonic() < stop:
            began = time.monotonic()
            try:
                f = ftplib.FTP()
                f.connect(host, port, timeout=30)
                waited = time.monotonic() - began
                f.login(user, password)
                f.quit()
            except (OSError, ftplib.Error):
                with lock:
                    failed[0] += 1
                continue
            with lock:
                worst[0] = max(worst[0], waited)
                logins[0] += 1

    def sample():
        while not done.wait(0.05):
            peak[0] = max(peak[0], fd_count(pids()))

    sampler = threading.Thread(target=sample)
    sampler.start()
    threads = [threading.Thread(target=client) for _ in range(clients)]
    try:
        for t in threads:
            t.start()
        for t in threads:
            t.join()
    finally:
        done.set()
        sampler.join()
        for pid, limits in saved.items():
            try:
                resource.prlimit(pid, resource.RLIMIT_NOFILE, limits)
            except OSError:
                pass
    return worst[0] * 1000, peak[0], logins[0], failed[0]


def connect_flood(host, port, pids, threads=4, seconds=30.0, settle=15.0):
    """(peak RSS rise in MB, RSS rise SETTLE s after the flood, connections made)."""
    idle = rss_mb(pids())
    done = threading.Event()
    counts = []

    def flood():
        n = 0
        while not done.is_set():
            try:
                socket.create_connection((host, port), timeout=30).close()
                n += 1
            except OSError:
                pass
        counts.append(n)

    workers = [threading.Thread(target=flood) for _ in range(threads)]
    for t in workers:
        t.start()
    peak = idle
    end = time.monotonic() + seconds
    try:
        while time.monotonic() < end:
            peak = max(peak, rss_mb(pids()))
            done.wait(0.25)
    finally:
        done.set()
        for t in workers:
            t.join()
    time.sleep(settle)
    return peak - idle, rss_mb(pids()) - idle, sum(counts)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--clients", type=int, default=32)
    parser.add_argument("--burst-seconds", type=float, default=10)
    parser.add_argument("--nofile", type=int, default=1024)
    parser.add_argument("--flood-seconds", type=float, default=30)
    parser.add_argument("--threads", type=int, default=4)
    parser.add_argument("--settle", type=float, default=15)
    parser.add_argument("--ban", action="store_true", help="flood from an address the server has banned")
    args = parser.parse_args()

    here = os.path.dirname(os.path.abspath(__file__))
    sys.path.insert(0, os.path.join(here, "..", "tests", "e2e"))
    from ftpd import Daemon

    settings = {"BAN_LOGIN_FAILURES": 0, "BAN_HAMMERING_IPS": 0}
    if args.ban:
        settings.update(BAN_HAMMERING_IPS=1, MAX_LOGIN_ATTEMPTS=5, MIN_CONNECT_INTERVAL=10, BAN_INTERVAL=3600)
    d = Daemon(server_settings=settings)
    # The clients all come from one address and wait for their logins side by side.
    d.add_system_attributes('PreLoginConnectionsPerAddress="0"')
    try:
        d.add_account("bench", "bench")
        d.start()
        pids = lambda: [d.pid]  # noqa: E731
        if not args.ban:
            worst, peak, logins, failed = login_burst(d.host, d.port, "bench", "bench", pids, args.clients,
                                                      args.burst_seconds, args.nofile)
            print("login burst: %d logins (%d failed) in %.0f s by %d clients under a limit of %d descriptors: "
                  "slowest greeting %.0f ms, at most %d descriptors" % (logins, failed, args.burst_seconds,
                                                                        args.clients, args.nofile, worst, peak))
        else:
            d.wait_for(lambda: "SERVER BAN: 127.0.0.1" in d.log_text() or
                       socket.create_connection((d.host, d.port)).close(), timeout=60, what="the flood ban")
        rise, after, made = connect_flood(d.host, d.port, pids, args.threads, args.flood_seconds, args.settle)
        print("connect flood%s: %d connections in %.0f s: RSS %.0f MB above idle at the peak, %.0f MB %.0f s after"
              % (" from a banned address" if args.ban else "", made, args.flood_seconds, rise, after, args.settle))
    finally:
        d.close()


if __name__ == "__main__":
    main()
