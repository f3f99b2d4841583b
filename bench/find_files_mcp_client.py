#!/usr/bin/env python3
"""A persistent MCP client for bench/find_files_vs_fzf_mcp.sh: starts `quarn-mcp PROJECT` (front end and
shared service) on its standard streams, initialises one session, waits until find_files sees the whole
index, then times each find_files call RUNS times after two warm-up calls inside that one session (request
written to answer read, JSON decoding excluded). With --compare LIST ENGINE THREADS, a call named like its
fuzzy query is followed at once by the engine alone on LIST (`ENGINE --threads THREADS --runs RUNS LIST
QUERY`, its in-process mean) and by RUNS runs of `fzf --filter QUERY < LIST` (process start and reading
included), so the three sides of a query are measured side by side; --rounds N repeats everything N times.
Prints one line per call and round: name, round, service median ms, engine ms, fzf median ms (or -), the
first line of the answer, and the service's fastest call in ms.
Usage: find_files_mcp_client.py EXE PROJECT RUNS [--rounds N] [--compare LIST ENGINE THREADS] NAME=JSON...
A measuring tool, not a test."""
import json
import os
import statistics
import subprocess
import sys
import time


def main():
    exe, project, runs = sys.argv[1], sys.argv[2], int(sys.argv[3])
    rest = sys.argv[4:]
    rounds, compare = 1, None
    while rest and rest[0].startswith('--'):
        if rest[0] == '--rounds':
            rounds, rest = int(rest[1]), rest[2:]
        elif rest[0] == '--compare':
            compare, rest = rest[1:4], rest[4:]
    calls = [a.split('=', 1) for a in rest]
    proc = subprocess.Popen([exe, project], stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=os.environ)
    next_id = [0]

    def request(method, params):
        next_id[0] += 1
        line = json.dumps({'jsonrpc': '2.0', 'id': next_id[0], 'method': method, 'params': params}) + '\n'
        start = time.perf_counter()
        proc.stdin.write(line.encode())
        proc.stdin.flush()
        while True:
            reply = proc.stdout.readline()
            if not reply:
                sys.exit('quarn-mcp closed its output')
            if b'"id"' in reply:
                elapsed = (time.perf_counter() - start) * 1000
                return elapsed, json.loads(reply)

    request('initialize', {'protocolVersion': '2025-03-26', 'capabilities': {},
                           'clientInfo': {'name': 'bench', 'version': '1'}})
    proc.stdin.write(b'{"jsonrpc":"2.0","method":"notifications/initialized"}\n')
    proc.stdin.flush()

    def text(reply):
        if 'error' in reply:
            return 'error: ' + reply['error']['message']
        return reply['result']['content'][0]['text']

    # The index is ready once a glob over every file reports a steady count.
    last = None
    for _ in range(1200):
        _, r = request('tools/call', {'name': 'find_files', 'arguments': {'query': '*', 'mode': 'glob',
                                                                           'maxResults': 1}})
        head = text(r).split('\n')[0]
        if head == last and '/' in head:
            break
        last = head
        time.sleep(0.5)
    print(f'index: {last}', flush=True)

    def engine_ms(query):
        out = subprocess.run([compare[1], '--threads', compare[2], '--runs', str(runs), compare[0], query],
                             stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, check=True).stdout.decode()
        return float(out.split('\t')[3])

    def fzf_ms(query):
        times = []
        env = dict(os.environ, GOMAXPROCS=compare[2])
        for i in range(runs + 1):
            with open(compare[0], 'rb') as src:
                start = time.perf_counter()
                subprocess.run(['fzf', '--filter', query], stdin=src, stdout=subprocess.DEVNULL, env=env)
                if i >= 1:
                    times.append((time.perf_counter() - start) * 1000)
        return statistics.median(times)

    for round_ in range(rounds):
        for name, args in calls:
            arguments = json.loads(args)
            times = []
            answer = ''
            for i in range(runs + 2):
                ms, r = request('tools/call', {'name': 'find_files', 'arguments': arguments})
                answer = text(r)
                if i >= 2:
                    times.append(ms)
            first = answer.split('\n')[0][:60]
            eng = fzf = '-'
            if compare and arguments.get('query') == name and 'mode' not in arguments:
                eng, fzf = '%.3f' % engine_ms(name), '%.3f' % fzf_ms(name)
            print(f'{name}\t{round_}\t{statistics.median(times):.3f}\t{eng}\t{fzf}\t{first}\t{min(times):.3f}',
                  flush=True)
    proc.stdin.close()
    proc.wait(timeout=30)


main()
