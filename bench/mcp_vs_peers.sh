#!/usr/bin/env bash
# What an assistant feels through `quarn-mcp` on the kernel tree, beside the command-line tools it would
# otherwise run, in one run on N pinned cores (both sides pinned to the same cores):
# - time to ready: `quarn-mcp TREE` started afresh (its own service directory, so a new service and a new
#   index) until the answer to its first tool call, against one `rg -c` pass of a literal that never matches
#   and an `fdfind` listing;
# - then, in one MCP session over one front end, each tool call timed from request to answer: fuzzy
#   find_files with typos against `fzf --filter` over the path list, a glob that matches nothing, grep pages
#   and multi_grep against `rg`.
# Each row is the median of RUNS (default 7) calls or processes; the ratio is peer / ours (above 1: ours is
# faster). The peers' commands are printed with the table.
# Usage: bench/mcp_vs_peers.sh [N]   (N cores, default 4; CPUS=list overrides the cores, TREE the tree;
#        ROWS=ready runs only the time-to-ready row)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cores="${1:-4}"
cpus="${CPUS:-0-$((cores - 1))}"
tree="${TREE:-/tmp/quarn-bench-linux}"
if [ ! -d "$tree/.git" ]; then
  . "$root/bench/kernel_tree.sh"
  kernel_repo "$tree"
fi
exe="${QUARN_MCP:-$root/build/release/quarn/mcp/quarn-mcp}"
[ -n "${QUARN_MCP:-}" ] || "$root/scripts/build" release quarn-mcp >/dev/null
echo "tree: $tree ($(git -C "$tree" ls-files | wc -l) tracked files); cores: $cpus"
echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
taskset -c "$cpus" python3 - "$exe" "$tree" "${RUNS:-7}" "${ROWS:-all}" <<'PY'
import json, os, select, shutil, statistics, subprocess, sys, tempfile, time

exe, tree, runs, only = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4]
NEVER = "qzx_never_matches_9f3e"


class Session:
    """One front end with a private service directory and state, talking MCP over its stdin/stdout."""

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="quarn-bench-mcp-")
        self.env = {"PATH": os.environ["PATH"], "HOME": self.dir, "XDG_STATE_HOME": os.path.join(self.dir, "state")}
        self.args = ["--service-dir", os.path.join(self.dir, "sd"), "--idle-timeout-secs", "0"]
        self.started = time.perf_counter()
        self.proc = subprocess.Popen([exe, tree] + self.args, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL, env=self.env, cwd=tree)
        self.buf = b""
        self.next_id = 0

    def request(self, method, params=None):
        self.next_id += 1
        msg = {"jsonrpc": "2.0", "id": self.next_id, "method": method}
        if params is not None:
            msg["params"] = params
        self.proc.stdin.write((json.dumps(msg) + "\n").encode())
        self.proc.stdin.flush()
        while True:
            at = self.buf.find(b"\n")
            if at >= 0:
                line, self.buf = self.buf[:at], self.buf[at + 1:]
                reply = json.loads(line)
                if reply.get("id") == self.next_id:
                    if "error" in reply:
                        sys.exit(f"{method} failed: {reply['error']}")
                    return reply["result"]
                continue
            chunk = os.read(self.proc.stdout.fileno(), 1 << 20)
            if not chunk:
                sys.exit("the front end closed its output")
            self.buf += chunk

    def initialize(self):
        self.request("initialize", {"protocolVersion": "2025-11-25", "capabilities": {},
                                    "clientInfo": {"name": "bench", "version": "1"}})
        self.proc.stdin.write(b'{"jsonrpc":"2.0","method":"notifications/initialized"}\n')
        self.proc.stdin.flush()

    def call(self, tool, arguments):
        result = self.request("tools/call", {"name": tool, "arguments": arguments})
        text = "".join(c.get("text", "") for c in result.get("content", []))
        if result.get("isError"):
            sys.exit(f"{tool} {arguments} failed: {text}")
        return text

    def close(self):
        self.proc.stdin.close()
        self.proc.wait()
        subprocess.run([exe, "--service-stop"] + self.args, env=self.env, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)
        shutil.rmtree(self.dir, ignore_errors=True)


def peer(cmd):
    """Seconds of one run of a shell command in the tree, and its output."""
    t = time.perf_counter()
    out = subprocess.run(["bash", "-c", "set +o pipefail; " + cmd], cwd=tree, stdin=subprocess.DEVNULL,
                         stdout=subprocess.PIPE, stderr=subprocess.DEVNULL).stdout
    return time.perf_counter() - t, out


def side_by_side(name, our_call, peers, check=None):
    """One row: our call and each peer command taken in turn, `runs` times (after one warm-up round), so both
    sides meet the same load; the medians go into the table."""
    first = our_call()
    if check:
        check(first)
    for _, cmd in peers:
        peer(cmd)
    ours, theirs = [], [[] for _ in peers]
    for _ in range(runs):
        t = time.perf_counter()
        our_call()
        ours.append(time.perf_counter() - t)
        for k, (_, cmd) in enumerate(peers):
            theirs[k].append(peer(cmd)[0])
    rows.append((name, statistics.median(ours),
                 [(label, cmd, statistics.median(ts)) for (label, cmd), ts in zip(peers, theirs)]))


rows = []  # (name, ours seconds, [(peer label, peer command, peer seconds)])


rg_pass = f"rg -c --no-config -F -e {NEVER} ."
fd_list = "fdfind --hidden --exclude .git --type f >/dev/null"
# The time to ready is taken from the front end's start, not from the call.
ready_runs = []


def timed_first_answer():
    fresh = Session()
    fresh.initialize()
    fresh.call("find_files", {"query": "Makefile"})
    ready_runs.append(time.perf_counter() - fresh.started)
    fresh.close()
    return ""


side_by_side("time to ready", timed_first_answer, [("one rg pass", rg_pass), ("fdfind listing", fd_list)])
name, _, peers = rows[-1]
rows[-1] = (name, statistics.median(ready_runs[1:]), peers)


def print_table():
    print(f"\n{'row':<30}{'ours ms':>10}{'peer ms':>10}{'peer/ours':>11}  peer")
    for name, t, peers in rows:
        for label, cmd, p in peers:
            print(f"{name:<30}{t * 1000:>10.1f}{p * 1000:>10.1f}{p / t:>11.2f}  {label}")
    print("\npeers' commands (run in the tree):")
    for name, _, peers in rows:
        for label, cmd, _ in peers:
            print(f"  {name}: {cmd}")


if only == "ready":
    print("time to ready, each run (s): " + " ".join(f"{t:.3f}" for t in ready_runs))
    print_table()
    sys.exit(0)

s = Session()
s.initialize()
s.call("find_files", {"query": "Makefile"})
paths = os.path.join(s.dir, "paths.txt")
subprocess.run(f"fdfind --hidden --exclude .git --type f > {paths}", shell=True, cwd=tree, check=True)


def call(tool, arguments):
    return lambda: s.call(tool, arguments)


def expect(needle):
    def check(text):
        if needle not in text:
            sys.exit(f"answer without {needle!r}:\n{text[:2000]}")
    return check


for q, want in [("kmallco", "kmalloc"), ("ext4_inode", "ext4"), ("drvnetethintel", "intel"),
                ("shced/core.c", "sched/core.c")]:
    side_by_side(f"find_files {q}", call("find_files", {"query": q}),
                 [("fzf --filter", f"fzf --filter '{q}' < {paths} | head -n 20 >/dev/null")], expect(want))
side_by_side("find_files glob, no match", call("find_files", {"query": "**/*.qzxnothing", "mode": "glob"}),
             [("fdfind --glob", "fdfind --hidden --exclude .git --glob '*.qzxnothing'")])
side_by_side("grep 'static int', one page", call("grep", {"query": "static int", "mode": "literal", "context": 0}),
             [("rg | head -100", "rg -n --no-config -F -e 'static int' . | head -n 100")], expect("static int"))
side_by_side("grep kmem_cache_alloc_lru(",
             call("grep", {"query": "kmem_cache_alloc_lru(", "mode": "literal", "context": 0}),
             [("rg -n", "rg -n --no-config -F -e 'kmem_cache_alloc_lru(' .")], expect("kmem_cache_alloc_lru("))
side_by_side("grep regex, one page", call("grep", {"query": r"struct [a-z_]+_ops \{", "mode": "regex", "context": 0}),
             [("rg | head -100", r"rg -n --no-config -e 'struct [a-z_]+_ops \{' . | head -n 100")], expect("_ops {"))
lits = ["kmem_cache_alloc_lru(", "sched_clock_register", "copy_mc_to_kernel"]
side_by_side("multi_grep 3 literals", call("multi_grep", {"patterns": lits, "context": 0}),
             [("rg -F -e -e -e", "rg -n --no-config -F " + " ".join(f"-e '{l}'" for l in lits) + " .")],
             expect("sched_clock_register"))
side_by_side("grep, no match", call("grep", {"query": NEVER, "mode": "literal", "context": 0}),
             [("one rg pass", f"rg -n --no-config -F -e {NEVER} .")])
s.close()
print_table()
PY
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
