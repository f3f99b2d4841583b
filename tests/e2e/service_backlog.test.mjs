// End-to-end: hundreds of clients connecting at once to a real `quarn-mcp --service` are all queued and
// all served. The service is stopped (SIGSTOP) while the clients connect, so none of them can be
// accepted before every connect has returned: each connect must find room in the listen backlog (a full
// backlog fails a Unix-socket connect at once with EAGAIN). Then it continues and answers every hello.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import net from 'node:net';
import { startService } from './lib/quarn_mcp.mjs';

const CLIENTS = 500;

const OPTIONS = {
  warmup: false, content_indexing: false, watch: false, follow_symlinks: false, max_cached_files: null,
  frecency_db: null, enable_home_scan: false, enable_root_scan: false, extra_ignore: [], disable_git: true,
  disable_ignore_files: false,
};

// Connects; resolves with the socket once connected, or with the connect error's code.
function connect(name) {
  return new Promise((resolve) => {
    const socket = net.createConnection(name);
    socket.once('connect', () => resolve({ socket }));
    socket.once('error', (e) => resolve({ error: e.code ?? String(e) }));
  });
}

// Sends the hello and resolves with the first reply line (or what ended the connection).
function hello(socket, line) {
  return new Promise((resolve) => {
    let buffer = '';
    const done = (v) => { socket.removeAllListeners('data'); resolve(v); };
    socket.on('data', (d) => {
      buffer += d;
      const at = buffer.indexOf('\n');
      if (at >= 0) done(JSON.parse(buffer.slice(0, at)));
    });
    socket.once('end', () => done({ ended: buffer }));
    socket.once('error', (e) => done({ error: e.code ?? String(e) }));
    socket.write(line);
  });
}

const somaxconn = Number(fs.readFileSync('/proc/sys/net/core/somaxconn', 'utf8'));

test(`${CLIENTS} clients connecting while the service cannot accept are all queued and then served`,
  { skip: somaxconn < CLIENTS + 10 ? `the kernel caps listen backlogs at ${somaxconn}` : false, timeout: 120000 },
  async (t) => {
    const { project, endpoint, child } = await startService(t, 'quarn-backlog-', { 'src/a.txt': 'a\n' });
    const sockets = [];
    t.after(() => { for (const s of sockets) s.destroy(); });

    child.kill('SIGSTOP');
    let connected;
    try {
      connected = await Promise.all(Array.from({ length: CLIENTS }, () => connect(endpoint.name)));
    } finally {
      child.kill('SIGCONT');
    }
    for (const c of connected) if (c.socket) sockets.push(c.socket);
    const refused = connected.filter((c) => c.error).map((c) => c.error);
    assert.deepEqual(refused, [], `connects refused while the service was stopped: ${refused.length}`);

    const line = `${JSON.stringify({ token: endpoint.token, protocol: 7, request: { request: 'program', scope: project, options: OPTIONS } })}\n`;
    const replies = await Promise.all(sockets.map((s) => hello(s, line)));
    const notReady = replies.filter((r) => r.reply !== 'ready');
    assert.deepEqual(notReady, [], 'every queued client gets a ready reply');
  });
