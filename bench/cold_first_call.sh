#!/usr/bin/env bash
# The first call when no service runs yet and the tree is not in memory: `quarn-mcp TREE` started afresh (its
# own service directory) until the answer to its first tool call, after the tree's files and the executable
# were dropped from the page cache, beside one `rg -c` pass of a literal that never matches over the same
# dropped tree. The sides alternate; each row is the median of RUNS (default 3). Each of our runs also shows
# where its time went, from the service log: service start to the picker, watcher set-up, walk, content
# index and binary check until "Full scan ended", then the answer.
# Only the tree's and the executable's pages are dropped (posix_fadvise DONTNEED per file), so other work on
# the machine keeps its cache; DROP=1 drops every cache instead (`echo 3 > /proc/sys/vm/drop_caches`, root
# only), which also empties the directory and inode caches.
# Usage: bench/cold_first_call.sh [N]   (N cores, default 4; CPUS=list overrides the cores, TREE the tree)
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
echo "tree: $tree; cores: $cpus; cache drop: ${DROP:+all caches}${DROP:-the tree's and the executable's pages}"
python3 - "$exe" "$tree" "$cpus" "${RUNS:-3}" "${DROP:-}" <<'PY'
import datetime, glob, json, os, shutil, statistics, subprocess, sys, tempfile, time

exe, tree, cpus, runs, drop_all = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4]), bool(sys.argv[5])
NEVER = "qzx_never_matches_9f3e"


def drop_caches():
    if drop_all:
        subprocess.run(["sync"], check=True)
        with open("/proc/sys/vm/drop_caches", "w") as f:
            f.write("3\n")
        return
    for path in [exe] + [os.path.join(d, f) for d, _, fs in os.walk(tree) for f in fs]:
        try:
            fd = os.open(path, os.O_RDONLY | os.O_NOFOLLOW)
        except OSError:
            continue
        try:
            os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
        finally:
            os.close(fd)


def first_answer():
    """Seconds from the front end's start to its first answer, and the phases from the service log."""
    d = tempfile.mkdtemp(prefix="quarn-bench-cold-")
    env = {"PATH": os.environ["PATH"], "HOME": d, "XDG_STATE_HOME": os.path.join(d, "state")}
    args = ["--service-dir", os.path.join(d, "sd"), "--idle-timeout-secs", "0"]
    started = time.perf_counter()
    p = subprocess.Popen(["taskset", "-c", cpus, exe, tree] + args, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                         stderr=subprocess.DEVNULL, env=env, cwd=tree)
    buf = b""

    def request(i, method, params):
        nonlocal buf
        p.stdin.write((json.dumps({"jsonrpc": "2.0", "id": i, "method": method, "params": params}) + "\n").encode())
        p.stdin.flush()
        while True:
            at = buf.find(b"\n")
            if at >= 0:
                line, buf = buf[:at], buf[at + 1:]
                if json.loads(line).get("id") == i:
                    return
                continue
            chunk = os.read(p.stdout.fileno(), 1 << 20)
            if not chunk:
                sys.exit("the front end closed its output")
            buf += chunk

    request(1, "initialize", {"protocolVersion": "2025-11-25", "capabilities": {},
                              "clientInfo": {"name": "bench", "version": "1"}})
    p.stdin.write(b'{"jsonrpc":"2.0","method":"notifications/initialized"}\n')
    p.stdin.flush()
    request(2, "tools/call", {"name": "find_files", "arguments": {"query": "Makefile"}})
    took = time.perf_counter() - started
    p.stdin.close()
    p.wait()
    subprocess.run([exe, "--service-stop"] + args, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    marks = {}
    for log in glob.glob(os.path.join(d, "state", "quarn", "*.log")):
        lines = open(log, errors="replace").read().splitlines()
        if not any("Full scan ended" in line for line in lines):
            continue  # the front end's log
        for line in lines:
            for key, text in [("start", "tracing initialized"), ("picker", "Spawning background threads"),
                              ("watcher", "Background file watcher initialized successfully"),
                              ("walked", "SCAN: Walk completed"), ("ended", "Full scan ended"),
                              ("answer", "Fuzzy search completed")]:
                if text in line:
                    marks.setdefault(key, datetime.datetime.fromisoformat(line[:26]))
    shutil.rmtree(d, ignore_errors=True)
    ms = lambda a, b: (marks[b] - marks[a]).total_seconds() * 1000 if a in marks and b in marks else float("nan")
    return took, (ms("start", "picker"), ms("picker", "watcher"), ms("watcher", "walked"), ms("walked", "ended"),
                  ms("ended", "answer"))


def rg_pass():
    t = time.perf_counter()
    subprocess.run(["taskset", "-c", cpus, "rg", "-c", "--no-config", "-F", "-e", NEVER, "."], cwd=tree,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return time.perf_counter() - t


ours, theirs = [], []
for _ in range(runs):
    drop_caches()
    took, phases = first_answer()
    ours.append(took)
    print(f"ours {took * 1000:7.0f} ms: service start to picker {phases[0]:.0f}, watcher {phases[1]:.0f}, "
          f"walk {phases[2]:.0f}, content index and binary check {phases[3]:.0f}, to the answer {phases[4]:.0f}")
    drop_caches()
    theirs.append(rg_pass())
    print(f"rg   {theirs[-1] * 1000:7.0f} ms")
o, r = statistics.median(ours), statistics.median(theirs)
print(f"\ncold first answer {o * 1000:.0f} ms, one cold rg pass {r * 1000:.0f} ms, rg / ours {r / o:.2f}")
print(f"rg's command (in the tree): rg -c --no-config -F -e {NEVER} .")
PY
