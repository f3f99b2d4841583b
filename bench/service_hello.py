#!/usr/bin/env python3
"""Hello to ready on the service socket beside a bare accept-and-reply server, in one run.

Starts `quarn-mcp --service` (own HOME and service directory) and `bare`, a server that accepts on a Unix
socket, reads one line and answers one line. Both get the same clients: per concurrency level C, C client
loops (spread over WORKERS processes) each connect, send a program hello (the bare server ignores what it
says), read the reply line and close, again and again for SECONDS. Prints per server and level the
connections per second and the p50/p99 of connect-to-reply, then the ratios.

By default one program session on the same scope stays open during the whole run (a warm holder), so the
clients measure the hello path on a live index; HOLDER=0 measures without it (the last session leaving
frees the index, so a lone client pays a full index bootstrap per connection: use a small tree).

Usage: service_hello.py QUARN_MCP TREE [LEVEL...]   (environment: SECONDS_PER_LEVEL, WORKERS, HOLDER, CPUS_SERVER,
CPUS_CLIENT)"""
import asyncio
import glob
import json
import multiprocessing
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time

SECONDS = float(os.environ.get("SECONDS_PER_LEVEL", "3"))
WORKERS = int(os.environ.get("WORKERS", "4"))
OPTIONS = {"warmup": False, "content_indexing": False, "watch": False, "follow_symlinks": False,
           "max_cached_files": None, "frecency_db": None, "enable_home_scan": False, "enable_root_scan": False,
           "extra_ignore": [], "disable_git": True, "disable_ignore_files": False}

BARE_SERVER = r'''
import asyncio, os, sys
REPLY = b'{"reply":"ready","warnings":[]}\n'
async def serve(reader, writer):
    try:
        await reader.readline()
        writer.write(REPLY)
        await writer.drain()
    except (ConnectionError, OSError):
        pass
    finally:
        writer.close()
async def main():
    server = await asyncio.start_unix_server(serve, path=sys.argv[1], backlog=4096)
    open(sys.argv[1] + ".up", "w").close()
    async with server:
        await server.serve_forever()
asyncio.run(main())
'''


def taskset(cpus):
    return ["taskset", "-c", cpus] if cpus else []


async def client_loop(path, hello, stop_at, times, errors):
    while time.perf_counter() < stop_at:
        t0 = time.perf_counter()
        writer = None
        try:
            reader, writer = await asyncio.open_unix_connection(path)
            writer.write(hello)
            line = await reader.readline()
            if b'"ready"' not in line:
                errors.append(line.decode(errors="replace").strip() or "connection closed without a reply")
                continue
            times.append(time.perf_counter() - t0)
        except OSError as e:
            errors.append(f"{type(e).__name__}: {e}")
            await asyncio.sleep(0.001)
        finally:
            if writer is not None:
                writer.close()


def worker(path, hello, clients, start_at, seconds, out):
    async def run():
        await asyncio.sleep(max(0.0, start_at - time.time()))
        stop_at = time.perf_counter() + seconds
        times, errors = [], []
        await asyncio.gather(*(client_loop(path, hello, stop_at, times, errors) for _ in range(clients)))
        return times, errors

    out.put(asyncio.run(run()))


def measure(path, hello, level):
    workers = min(WORKERS, level)
    share = [level // workers + (1 if i < level % workers else 0) for i in range(workers)]
    out = multiprocessing.Queue()
    start_at = time.time() + 0.5
    procs = [multiprocessing.Process(target=worker, args=(path, hello, n, start_at, SECONDS, out)) for n in share]
    cpus = os.environ.get("CPUS_CLIENT")
    for p in procs:
        p.start()
        if cpus:
            subprocess.run(["taskset", "-pc", cpus, str(p.pid)], stdout=subprocess.DEVNULL, check=False)
    times, errors = [], []
    for _ in procs:
        t, e = out.get()
        times += t
        errors += e
    for p in procs:
        p.join()
    times.sort()
    pick = lambda q: times[min(len(times) - 1, int(len(times) * q))] * 1000 if times else float("nan")
    return {"rate": len(times) / SECONDS, "p50": pick(0.50), "p99": pick(0.99), "errors": errors}


def wait_for(pred, what, seconds=30):
    deadline = time.time() + seconds
    while time.time() < deadline:
        got = pred()
        if got:
            return got
        time.sleep(0.02)
    sys.exit(f"{what} did not come up")


def main():
    exe, tree = sys.argv[1], os.path.realpath(sys.argv[2])
    levels = [int(x) for x in sys.argv[3:]] or [1, 10, 100, 500]
    work = tempfile.mkdtemp(prefix="quarn-bench-hello-")
    env = {"PATH": os.environ["PATH"], "HOME": work, "XDG_STATE_HOME": os.path.join(work, "state")}
    sd = os.path.join(work, "sd")
    server_cpus = os.environ.get("CPUS_SERVER")
    service = subprocess.Popen(taskset(server_cpus) + [exe, "--service", "--service-dir", sd, "--idle-timeout-secs", "0"],
                               env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    bare_path = os.path.join(work, "bare.sock")
    bare = subprocess.Popen(taskset(server_cpus) + [sys.executable, "-c", BARE_SERVER, bare_path])
    holder = None
    try:
        def endpoint():
            for name in glob.glob(os.path.join(sd, "endpoint-*.json")):
                try:
                    return json.load(open(name))
                except (OSError, ValueError):
                    pass
            return None

        ep = wait_for(endpoint, "the service")
        wait_for(lambda: os.path.exists(bare_path + ".up"), "the bare server")
        hello = (json.dumps({"token": ep["token"], "protocol": 7,
                             "request": {"request": "program", "scope": tree, "options": OPTIONS}}) + "\n").encode()
        if os.environ.get("HOLDER", "1") != "0":
            holder = socket.socket(socket.AF_UNIX)
            holder.connect(ep["name"])
            holder.sendall(hello)
            assert b'"ready"' in holder.makefile("rb").readline(), "the holder session was refused"
        print(f"tree {tree}, {SECONDS:g} s per level, {WORKERS} client processes, "
              f"warm holder session: {'yes' if holder else 'no'}")
        rows = []
        for level in levels:
            q = measure(ep["name"], hello, level)
            b = measure(bare_path, hello, level)
            rows.append((level, q, b))
            for name, r in (("quarn", q), ("bare", b)):
                err = f", {len(r['errors'])} errors (first: {r['errors'][0]})" if r["errors"] else ""
                print(f"  {name:5} c={level:3}: {r['rate']:8.0f} conn/s  p50 {r['p50']:7.2f} ms  p99 {r['p99']:7.2f} ms{err}")
        print("ratios quarn/bare (connections/s: goal >= 0.5; latency: lower is better)")
        for level, q, b in rows:
            print(f"  c={level:3}: conn/s {q['rate'] / b['rate'] if b['rate'] else float('nan'):.2f}x  "
                  f"p50 {q['p50'] / b['p50']:.2f}x  p99 {q['p99'] / b['p99']:.2f}x")
    finally:
        if holder:
            holder.close()
        for p in (service, bare):
            p.kill()
            p.wait()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
