#!/usr/bin/env bash
# tovanik-watcher against inotifywait -m -r on the same tree, side by side in one run:
#  - latency from a file write to the tool's report of it (p50/p99, 300 writes);
#  - CPU time (all threads, from schedstat) while idle for 5 s and for a burst of 10,000 file creations;
#  - files of the burst that inotifywait reported and tovanik-watcher did not (must be none).
# Prints each figure and the ratio tovanik-watcher / inotifywait.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
if [ -z "${WATCHER_BIN:-}" ]; then
  "$root/scripts/build" release tovanik-watcher >/dev/null
  WATCHER_BIN="$root/build/release/watcher/tovanik-watcher"
fi
command -v inotifywait >/dev/null || { echo "inotifywait (inotify-tools) is required" >&2; exit 1; }
export WATCHER_BIN
exec python3 - <<'PY'
import json, os, select, shutil, subprocess, sys, tempfile, time

BIN = os.environ["WATCHER_BIN"]
WRITES = int(os.environ.get("WRITES", "300"))
BURST = int(os.environ.get("BURST", "10000"))
DIRS = 100

tree = os.path.realpath(tempfile.mkdtemp(prefix="watcher-bench-"))
for d in range(DIRS):
    os.makedirs(os.path.join(tree, f"d{d}", "inner"))

def cpu_ns(pid):
    total = 0
    for t in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{t}/schedstat") as f:
                total += int(f.read().split()[0])
        except OSError:
            pass
    return total

class Tool:
    def __init__(self, name, argv, parse):
        self.name, self.parse = name, parse
        self.proc = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, bufsize=0)
        self.buf = b""
        self.seen = {}  # relative path -> time first reported (ns)
        self.ready = False
        os.set_blocking(self.proc.stdout.fileno(), False)
        os.set_blocking(self.proc.stderr.fileno(), False)

    def pump(self, fd):
        now = time.perf_counter_ns()
        stream = self.proc.stdout if fd == self.proc.stdout.fileno() else self.proc.stderr
        data = os.read(fd, 1 << 20)
        if fd == self.proc.stderr.fileno():
            if b"Watches established" in data:
                self.ready = True
            return
        self.buf += data
        *lines, self.buf = self.buf.split(b"\n")
        for line in lines:
            for rel in self.parse(self, line.decode("utf-8", "replace")):
                self.seen.setdefault(rel, now)

def parse_ours(tool, line):
    e = json.loads(line)
    if e["type"] == "started":
        tool.ready = True
    return e.get("names", [])

def parse_inotifywait(tool, line):
    return [line[len(tree) + 1:]] if line.startswith(tree + "/") else []

ours = Tool("tovanik-watcher", [BIN], parse_ours)
ours.proc.stdin.write(json.dumps({"op": "watch", "id": 1, "directory": tree, "recursive": True, "names": True}).encode() + b"\n")
theirs = Tool("inotifywait", ["stdbuf", "-oL", "inotifywait", "-m", "-r", "-q", "--format", "%w%f",
                             "-e", "create,modify,close_write,moved_to,moved_from,delete,attrib", tree], parse_inotifywait)
# -q hides "Watches established", so readiness of inotifywait is checked with a probe file instead.
tools = [ours, theirs]
by_fd = {}
for t in tools:
    by_fd[t.proc.stdout.fileno()] = t
    by_fd[t.proc.stderr.fileno()] = t

def pump_until(cond, timeout=60):
    deadline = time.monotonic() + timeout
    while not cond():
        left = deadline - time.monotonic()
        if left <= 0:
            return False
        r, _, _ = select.select(list(by_fd), [], [], left)
        for fd in r:
            by_fd[fd].pump(fd)
    return True

assert pump_until(lambda: ours.ready), "tovanik-watcher did not start"
probe = 0
while True:  # inotifywait is ready once it reports a probe
    name = f"probe{probe}"
    open(os.path.join(tree, name), "w").close()
    if pump_until(lambda: name in theirs.seen and name in ours.seen, timeout=2):
        break
    probe += 1

# Latency.
lat = {t.name: [] for t in tools}
for i in range(WRITES):
    rel = f"d{i % DIRS}/inner/lat{i}"
    t0 = time.perf_counter_ns()
    with open(os.path.join(tree, rel), "w") as f:
        f.write("x")
    assert pump_until(lambda: rel in ours.seen and rel in theirs.seen, timeout=10), rel
    for t in tools:
        lat[t.name].append((t.seen[rel] - t0) / 1000)

def pct(xs, p):
    xs = sorted(xs)
    return xs[min(len(xs) - 1, int(len(xs) * p))]

# Idle.
before = {t.name: cpu_ns(t.proc.pid) for t in tools}
end = time.monotonic() + 5
while time.monotonic() < end:
    r, _, _ = select.select(list(by_fd), [], [], max(0, end - time.monotonic()))
    for fd in r:
        by_fd[fd].pump(fd)
idle = {t.name: cpu_ns(t.proc.pid) - before[t.name] for t in tools}

# Burst of file creations spread over the tree.
names = [f"d{i % DIRS}/burst{i}" for i in range(BURST)]
before = {t.name: cpu_ns(t.proc.pid) for t in tools}
t0 = time.perf_counter_ns()
for rel in names:
    os.close(os.open(os.path.join(tree, rel), os.O_CREAT | os.O_WRONLY, 0o644))
done = pump_until(lambda: all(n in ours.seen for n in names), timeout=60)
# inotifywait may lose events; wait for all of them or until it has been quiet for 3 s.
while not all(n in theirs.seen for n in names):
    count = len(theirs.seen)
    pump_until(lambda: len(theirs.seen) > count, timeout=3)
    if len(theirs.seen) == count:
        break
burst_cpu = {t.name: cpu_ns(t.proc.pid) - before[t.name] for t in tools}
last = {t.name: (max(t.seen.get(n, 0) for n in names) - t0) / 1e6 for t in tools}
reported = {t.name: sum(1 for n in names if n in t.seen) for t in tools}
missed = [n for n in names if n in theirs.seen and n not in ours.seen]

for t in tools:
    t.proc.terminate()
    t.proc.wait()
shutil.rmtree(tree)

a, b = "tovanik-watcher", "inotifywait"
def row(label, x, y, unit):
    ratio = f"{x / y:.2f}" if y else "n/a"
    print(f"{label:<34} {x:>12.1f} {y:>12.1f} {unit:<4} ratio {ratio}")
print(f"{'':<34} {a:>12} {b:>12}")
row("latency p50", pct(lat[a], 0.5), pct(lat[b], 0.5), "us")
row("latency p99", pct(lat[a], 0.99), pct(lat[b], 0.99), "us")
row("CPU idle 5 s", idle[a] / 1e6, idle[b] / 1e6, "ms")
row(f"CPU burst of {BURST} creations", burst_cpu[a] / 1e6, burst_cpu[b] / 1e6, "ms")
row("burst: last file reported after", last[a], last[b], "ms")
print(f"burst files reported: {a} {reported[a]}, {b} {reported[b]}; reported by {b} only: {len(missed)}")
if reported[b] < BURST:
    # Files are lost from the end of the burst: the kernel queue (max_queued_events) overflowed while the
    # reader fell behind, and the kernel drops the newest events.
    tail = [n for n in names if n not in theirs.seen]
    print(f"{b} lost {len(tail)} files, first lost: {tail[0]}")
sys.exit(0 if done and not missed else 1)
PY
