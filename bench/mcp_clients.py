#!/usr/bin/env python3
"""Runs N clients at once against an MCP peer: either N connections to one probe listening on a Unix socket
(--socket PATH) or N processes of a stdio server (--command ...). Each client sends the same script and
reads until every request is answered. Exits non-zero when an answer is missing."""
import socket
import subprocess
import sys
import threading


def expected_answers(script):
    return sum(1 for line in script.splitlines() if b'"id"' in line)


def run_socket(path, script, want, results, i):
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.connect(path)
    threading.Thread(target=lambda: (s.sendall(script)), daemon=True).start()
    buf = b''
    while buf.count(b'\n') < want:
        chunk = s.recv(1 << 16)
        if not chunk:
            break
        buf += chunk
    s.close()
    results[i] = buf.count(b'\n')


def run_command(command, script, want, results, i):
    out = subprocess.run(command, input=script, stdout=subprocess.PIPE, check=True).stdout
    results[i] = out.count(b'\n')


def main():
    n = int(sys.argv[1])
    script = open(sys.argv[2], 'rb').read()
    want = expected_answers(script)
    results = [0] * n
    if sys.argv[3] == '--socket':
        target, args = run_socket, (sys.argv[4],)
    else:
        target, args = run_command, (sys.argv[3:],)
    threads = [threading.Thread(target=target, args=args + (script, want, results, i)) for i in range(n)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    if any(r < want for r in results):
        sys.exit(f'missing answers: {results}, want {want} each')


main()
