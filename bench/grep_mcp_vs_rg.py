#!/usr/bin/env python3
"""The grep and multi_grep tools through the real quarn-mcp (front end, relay, shared service) against rg on
the same tree, side by side in one run. One MCP session over stdio stays open for every call, as an assistant's
does; each call is timed from the request's last byte written to the answer's line read. The rg side runs the
command named in each row once per round, the rounds interleaved (ours, then rg) so both sides see the same
load. Prints, per row, the medians and rg / ours.

Usage: grep_mcp_vs_rg.py QUARN_MCP TREE [ROUNDS]   (run it under taskset; quarn-mcp's service inherits the
cores of the front end that starts it). Uses a scratch HOME and service directory of its own."""
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

ROWS = [
    ("common page", "grep", {"query": "static int", "mode": "literal", "context": 0},
     "rg -n --no-config -F -e 'static int' | head -n 100"),
    ("selective literal", "grep", {"query": "kmem_cache_alloc_lru(", "mode": "literal", "context": 0},
     "rg -n --no-config -F -e 'kmem_cache_alloc_lru('"),
    ("regex page", "grep", {"query": "struct [a-z_]+_ops \\{", "mode": "regex", "context": 0},
     "rg -n --no-config -e 'struct [a-z_]+_ops \\{' | head -n 100"),
    ("multi_grep 3", "multi_grep",
     {"patterns": ["kallsyms_on_each_symbol", "sched_clock_register", "copy_mc_to_kernel"], "context": 0},
     "rg -n --no-config -F -e kallsyms_on_each_symbol -e sched_clock_register -e copy_mc_to_kernel"),
    ("no match", "grep", {"query": "zqxjv_no_such_symbol_here"},
     "rg -n --no-config -F -e zqxjv_no_such_symbol_here"),
]


class Session:
    def __init__(self, binary, tree, env):
        self.p = subprocess.Popen([binary, tree], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                  stderr=subprocess.DEVNULL, env=env)
        self.next_id = 0
        self.request("initialize", {"protocolVersion": "2025-06-18", "capabilities": {},
                                    "clientInfo": {"name": "bench", "version": "1"}})
        self.send({"jsonrpc": "2.0", "method": "notifications/initialized"})

    def send(self, message):
        self.p.stdin.write(json.dumps(message).encode() + b"\n")
        self.p.stdin.flush()

    def request(self, method, params):
        self.next_id += 1
        self.send({"jsonrpc": "2.0", "id": self.next_id, "method": method, "params": params})
        while True:
            line = self.p.stdout.readline()
            if not line:
                raise SystemExit("quarn-mcp closed its output")
            m = json.loads(line)
            if m.get("id") == self.next_id:
                return m

    def call(self, tool, args):
        t0 = time.perf_counter()
        m = self.request("tools/call", {"name": tool, "arguments": args})
        dt = time.perf_counter() - t0
        if "error" in m:
            raise SystemExit(f"{tool} {args}: {m['error']}")
        return dt, m["result"]["content"][0]["text"]

    def close(self):
        self.p.stdin.close()
        self.p.wait(timeout=30)


def main():
    binary, tree = sys.argv[1], sys.argv[2]
    rounds = int(sys.argv[3]) if len(sys.argv) > 3 else 7
    scratch = tempfile.mkdtemp(prefix="quarn-grep-bench-")
    env = {"PATH": os.environ["PATH"], "HOME": os.path.join(scratch, "home"),
           "XDG_STATE_HOME": os.path.join(scratch, "state"),
           "QUARN_MCP_SERVICE_DIR": os.path.join(scratch, "sd")}
    os.makedirs(env["HOME"])
    s = Session(binary, tree, env)
    try:
        # Warm: the index and its content filter are complete once the selective literal's time settles.
        last = []
        for _ in range(600):
            dt, _ = s.call("grep", ROWS[1][2])
            last = (last + [dt])[-3:]
            if len(last) == 3 and max(last) < 0.5 and max(last) < 1.3 * min(last):
                break
            time.sleep(0.5)
        for _, tool, args, cmd in ROWS:
            for _ in range(2):
                s.call(tool, args)
                subprocess.run(cmd, shell=True, cwd=tree, stdout=subprocess.DEVNULL)
        load_before = open("/proc/loadavg").read().split()[:3]
        times = {name: ([], []) for name, *_ in ROWS}
        answers = {}
        for _ in range(rounds):
            for name, tool, args, cmd in ROWS:
                dt, text = s.call(tool, args)
                times[name][0].append(dt)
                answers[name] = text
                t0 = time.perf_counter()
                subprocess.run(cmd, shell=True, cwd=tree, stdout=subprocess.DEVNULL)
                times[name][1].append(time.perf_counter() - t0)
        load_after = open("/proc/loadavg").read().split()[:3]
    finally:
        s.close()
        subprocess.run([binary, "--service-stop"], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                       timeout=30)
        shutil.rmtree(scratch, ignore_errors=True)
    print(f"load average before: {' '.join(load_before)}; after: {' '.join(load_after)}; "
          f"cores: {sorted(os.sched_getaffinity(0))}; rounds: {rounds}")
    print(f"{'row':<20}{'ours ms':>10}{'rg ms':>10}{'rg/ours':>9}  answer")
    for name, *_ in ROWS:
        o, r = statistics.median(times[name][0]) * 1000, statistics.median(times[name][1]) * 1000
        first = answers[name].split("\n")
        print(f"{name:<20}{o:>10.1f}{r:>10.1f}{r / o:>9.2f}  {len(answers[name])} bytes, "
              f"{len(first)} lines, first: {first[0][:60]!r}")


main()
