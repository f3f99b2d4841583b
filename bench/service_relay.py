#!/usr/bin/env python3
"""Drives one MCP peer process over its standard streams: either the quarn-mcp front end, or socat to the
service socket after the same session hello (sent and answered before any timing). Modes:
  latency N      N ping round trips one at a time: prints p50 and p99 in microseconds
  throughput N   N pings written at once: prints answers per second
  first          one initialize, exits at its answer (for hyperfine)
  startup N      N times: start the peer, send initialize, read its answer (timed inside this process, so
                 the interpreter's own start is left out); prints the median in milliseconds; with the
                 environment variable COLD=1 the service is stopped before each run
Usage: service_relay.py MODE N|- (front SERVICE_DIR PROJECT | socat SERVICE_DIR PROJECT)"""
import glob
import json
import os
import subprocess
import sys
import threading
import time

INIT = {"jsonrpc": "2.0", "id": 0, "method": "initialize",
        "params": {"protocolVersion": "2025-11-25", "capabilities": {}, "clientInfo": {"name": "bench", "version": "1"}}}


def line(obj):
    return (json.dumps(obj, separators=(",", ":")) + "\n").encode()


def start(kind, service_dir, project):
    exe = os.environ["QUARN_MCP"]
    if kind == "front":
        return subprocess.Popen([exe, "--service-dir", service_dir, project],
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE, bufsize=0)
    endpoint = json.load(open(glob.glob(os.path.join(service_dir, "endpoint-*.json"))[0]))
    p = subprocess.Popen(["socat", "STDIO", "UNIX-CONNECT:" + endpoint["name"]],
                         stdin=subprocess.PIPE, stdout=subprocess.PIPE, bufsize=0)
    options = {"warmup": True, "content_indexing": True, "watch": True, "follow_symlinks": False,
               "max_cached_files": None, "frecency_db": None, "enable_home_scan": False, "enable_root_scan": False,
               "extra_ignore": [], "disable_git": False, "disable_ignore_files": False}
    p.stdin.write(line({"token": endpoint["token"], "protocol": 7,
                        "request": {"request": "session", "scope": os.path.realpath(project), "options": options}}))
    assert b'"ready"' in p.stdout.readline()
    return p


def startup(n, kind, service_dir, project):
    times = []
    for _ in range(n):
        if os.environ.get("COLD") == "1":
            subprocess.run([os.environ["QUARN_MCP"], "--service-dir", service_dir, "--service-stop"],
                           stdout=subprocess.DEVNULL, check=False)
        t0 = time.perf_counter()
        p = start(kind, service_dir, project)
        p.stdin.write(line(INIT))
        p.stdout.readline()
        times.append((time.perf_counter() - t0) * 1000)
        p.kill()
        p.wait()
    times.sort()
    print(f"{kind}{' cold' if os.environ.get('COLD') == '1' else ''} start to first answer: median {times[n // 2]:.1f} ms")


def main():
    mode, n, kind, service_dir, project = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4], sys.argv[5]
    if mode == "startup":
        startup(int(n), kind, service_dir, project)
        return
    p = start(kind, service_dir, project)
    p.stdin.write(line(INIT))
    p.stdout.readline()
    if mode == "first":
        p.kill()
        return
    p.stdin.write(line({"jsonrpc": "2.0", "method": "notifications/initialized"}))
    n = int(n)
    if mode == "latency":
        times = []
        for i in range(n):
            t0 = time.perf_counter_ns()
            p.stdin.write(line({"jsonrpc": "2.0", "id": i + 1, "method": "ping"}))
            p.stdout.readline()
            times.append((time.perf_counter_ns() - t0) / 1000)
        times.sort()
        print(f"{kind} p50 {times[n // 2]:.0f} us p99 {times[n * 99 // 100]:.0f} us")
    else:
        payload = b"".join(line({"jsonrpc": "2.0", "id": i + 1, "method": "ping"}) for i in range(n))
        t0 = time.perf_counter()
        threading.Thread(target=lambda: p.stdin.write(payload), daemon=True).start()
        got = 0
        while got < n:
            got += p.stdout.readline().count(b"\n")
        print(f"{kind} {n / (time.perf_counter() - t0):.0f} answers/s")
    p.kill()


if __name__ == "__main__":
    main()
