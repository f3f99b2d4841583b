// The Node-API module's Endpoint and LoopbackProxy classes driven from a real Node.js host with real
// endpoints on loopback: exports and attributes, conversions of the endpoint objects, the Promise
// methods and their errors, closing, forwarding, a CONNECT through a loopback proxy to a forward
// target, and relay states against the test relay.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import net from 'node:net';
import path from 'node:path';
import readline from 'node:readline';
import { spawn } from 'node:child_process';
import { once } from 'node:events';
import v8 from 'node:v8';
import vm from 'node:vm';
import { load, buildDir, thrown } from './transport_node_module.mjs';

const m = load();
const { Endpoint, LoopbackProxy } = m;
const config = (seed, extra = {}) => ({ secretKey: Buffer.alloc(32, seed), relayUrls: [], relayOnly: false, ...extra });

const open = [];
async function bound(seed, extra) {
  const endpoint = await Endpoint.bind(config(seed, extra));
  open.push(endpoint);
  return endpoint;
}
after(async () => { await Promise.all(open.map((e) => e.close())); });

const fail = (fn, code, message) => {
  const error = thrown(fn);
  assert.equal(Object.getPrototypeOf(error), Error.prototype, `${error}`);
  assert.equal(error.code, code, error.message);
  if (message instanceof RegExp) assert.match(error.message, message);
  else if (message !== undefined) assert.equal(error.message, message);
};

const rejects = async (promise, message) => {
  const error = await promise.then(() => assert.fail('resolved'), (e) => e);
  assert.equal(Object.getPrototypeOf(error), Error.prototype, `${error}`);
  assert.equal(error.code, 'GenericFailure', error.message);
  if (message instanceof RegExp) assert.match(error.message, message);
  else assert.equal(error.message, message);
};

// Polls `check` on the event loop (no fixed sleeps) until it holds, for at most `ms`.
async function eventually(check, ms = 10000) {
  const end = Date.now() + ms;
  while (!check()) {
    if (Date.now() > end) return false;
    await new Promise((resolve) => setTimeout(resolve, 10));
  }
  return true;
}

test('classes: prototypes, attributes, the new guard and the this checks', async () => {
  const methods = (cls) => Object.getOwnPropertyNames(cls.prototype).filter((n) => n !== 'constructor');
  assert.deepEqual(methods(Endpoint), ['address', 'admitKeys', 'close', 'disconnect', 'forward', 'networkChange', 'port',
    'proxy', 'rebind', 'refusal', 'relayStates', 'route', 'setRelays']);
  assert.deepEqual(methods(LoopbackProxy), ['close', 'setHost', 'port']);
  const bind = Object.getOwnPropertyDescriptor(Endpoint, 'bind');
  assert.deepEqual([typeof bind.value, bind.writable, bind.enumerable, bind.configurable], ['function', false, false, false]);
  const port = Object.getOwnPropertyDescriptor(LoopbackProxy.prototype, 'port');
  assert.deepEqual([typeof port.get, port.set, port.enumerable, port.configurable], ['function', undefined, true, true]);
  for (const name of ['close', 'setHost']) {
    const d = Object.getOwnPropertyDescriptor(LoopbackProxy.prototype, name);
    assert.deepEqual([d.writable, d.enumerable, d.configurable], [true, true, true]);
  }
  for (const cls of [Endpoint, LoopbackProxy]) {
    const error = thrown(() => new cls());
    assert.equal(error.message, 'Class contains no `constructor`, can not new it!');
    assert.equal('code' in error, false);
  }

  const endpoint = await bound(1);
  const host = await bound(2);
  const proxy = await endpoint.proxy(host.address());
  fail(() => Endpoint.prototype.port.call({}), 'InvalidArg', 'Failed to unwrap exclusive reference of `Endpoint` type from napi value');
  fail(() => Endpoint.prototype.port.call(proxy), 'InvalidArg', 'Value is not an instance of class `Endpoint`');
  fail(() => Endpoint.prototype.close.call(proxy), 'InvalidArg', 'Value is not an instance of class `Endpoint`');
  fail(() => LoopbackProxy.prototype.close.call(endpoint), 'InvalidArg', 'Value is not an instance of class `LoopbackProxy`');
  fail(() => port.get.call(endpoint), 'InvalidArg', 'Value is not an instance of class `LoopbackProxy`');
  fail(() => m.ScanCodes.prototype.notBefore.call(endpoint), 'InvalidArg', 'Value is not an instance of class `ScanCodes`');
  // The argument is reported before this.
  fail(() => Endpoint.prototype.route.call({}, 1), 'StringExpected');
  proxy.close();
});

test('EndpointConfig: conversions throw at once, bind operation failures reject', async () => {
  const cases = [
    [null, 'ObjectExpected', 'Failed to get property'],
    [{ relayUrls: [], relayOnly: false }, 'InvalidArg', 'Missing field `secretKey`'],
    [{ secretKey: Buffer.alloc(32) }, 'InvalidArg', 'Missing field `relayUrls`'],
    [{ secretKey: Buffer.alloc(32), relayUrls: [] }, 'InvalidArg', 'Missing field `relayOnly`'],
    [config(1, { secretKey: 'key' }), 'InvalidArg', 'Failed to create reference from Buffer on EndpointConfig.secretKey'],
    [config(1, { secretKey: [1, 2] }), 'InvalidArg', 'Failed to get Buffer pointer and length on EndpointConfig.secretKey'],
    [config(1, { relayUrls: 'a' }), 'ArrayExpected', 'Failed to get Array length on EndpointConfig.relayUrls'],
    [config(1, { relayUrls: ['https://relay.example/', 1] }), 'StringExpected', /expected a string on EndpointConfig\.relayUrls$/],
    [config(1, { relayOnly: 1 }), 'BooleanExpected', /expected a boolean on EndpointConfig\.relayOnly$/],
    [config(1, { port: null }), 'NumberExpected', /on EndpointConfig\.port$/],
    [config(1, { port: '5' }), 'NumberExpected', /on EndpointConfig\.port$/],
    [config(1, { port: 70000 }), 'GenericFailure', /on EndpointConfig\.port$/],
    [config(1, { port: -1 }), 'GenericFailure', /on EndpointConfig\.port$/],
  ];
  for (const [value, code, message] of cases) fail(() => Endpoint.bind(value), code, message);

  await rejects(Endpoint.bind(config(1, { secretKey: Buffer.alloc(31) })), 'the secret key is not 32 bytes');
  await rejects(Endpoint.bind(config(1, { secretKey: Buffer.alloc(16) })), 'the secret key is not 32 bytes');
  await rejects(Endpoint.bind(config(1, { relayUrls: ['ftp://relay.example/'] })), /^invalid relay URL ftp:\/\/relay\.example\/: /);
  // An absent port, or undefined, means none; a typed array serves as the key.
  const a = await bound(3, { port: undefined });
  const b = await bound(4, { secretKey: new Uint8Array(32).fill(4) });
  assert.equal(typeof a.port(), 'number');
  // A relay-only endpoint binds no direct socket.
  const relayOnly = await bound(19, { relayOnly: true });
  assert.equal(relayOnly.port(), null);
  assert.deepEqual(relayOnly.address().directAddresses, []);
  assert.notEqual(a.address().endpointId, b.address().endpointId);
  // The instance is made from bind's this: without a class there, the bound endpoint is dropped
  // and the Promise rejects.
  const error = await Endpoint.bind.call(undefined, config(5)).then(() => assert.fail('resolved'), (e) => e);
  assert.equal(error.code, 'InvalidArg');
});

test('queries, admitted keys and disconnecting', async () => {
  const endpoint = await bound(5);
  const other = (await bound(6)).address().endpointId;
  const address = endpoint.address();
  assert.deepEqual(Object.keys(address), ['endpointId', 'relayUrls', 'directAddresses']);
  assert.match(address.endpointId, /^[0-9a-f]{64}$/);
  assert.ok(address.directAddresses.length > 0);
  assert.deepEqual(endpoint.relayStates(), []);
  for (const id of ['', 'no key', other]) {
    assert.equal(endpoint.route(id), null);
    assert.equal(endpoint.refusal(id), null);
  }
  assert.deepEqual(endpoint.admitKeys([other, 'x'], ['y', other]), ['x', 'y']);
  assert.deepEqual(endpoint.admitKeys([], []), []);
  assert.deepEqual(endpoint.disconnect([other, 'z']), ['z']);
  fail(() => endpoint.admitKeys([], 'a'), 'ArrayExpected', 'Failed to get Array length');
  fail(() => endpoint.disconnect([1]), 'StringExpected');

  const before = endpoint.port();
  await endpoint.rebind();
  assert.equal(typeof endpoint.port(), 'number');
  assert.equal(typeof before, 'number');
  assert.equal(await endpoint.networkChange(), undefined);
});

test('many Promises in flight settle together, each with its own outcome', { timeout: 30000 }, async () => {
  // Outcomes are handed back in batches: resolutions, rejections and new instances made in one
  // visit to the JavaScript thread must each reach their own Promise.
  const host = await bound(19);
  const endpoint = await Endpoint.bind(config(20));
  await endpoint.close();
  const calls = [];
  for (let i = 0; i < 600; i++) {
    if (i % 3 === 0) calls.push(['resolve', endpoint.networkChange()]);
    else if (i % 3 === 1) calls.push(['closed', endpoint.rebind()]);
    else calls.push(['closed', endpoint.proxy(host.address())]);
  }
  const outcomes = await Promise.allSettled(calls.map(([, promise]) => promise));
  outcomes.forEach((outcome, i) => {
    if (calls[i][0] === 'resolve') {
      assert.deepEqual(outcome, { status: 'fulfilled', value: undefined }, `${i}`);
    } else {
      assert.equal(outcome.status, 'rejected', `${i}`);
      assert.equal(outcome.reason.code, 'GenericFailure');
      assert.equal(outcome.reason.message, 'the endpoint is closed');
    }
  });
  const endpoints = await Promise.all(Array.from({ length: 8 }, (_, i) => Endpoint.bind(config(40 + i))));
  open.push(...endpoints);
  const ids = endpoints.map((e) => (assert.ok(e instanceof Endpoint), e.address().endpointId));
  assert.equal(new Set(ids).size, endpoints.length);
});

test('forward twice, close twice, and everything after close', async () => {
  const endpoint = await bound(7);
  const host = await bound(8);
  await rejects(endpoint.forward('no address'), /^invalid forward target no address: /);
  assert.equal(await endpoint.forward('127.0.0.1:9'), undefined);
  await rejects(endpoint.forward('127.0.0.1:10'), 'the endpoint already forwards');
  fail(() => endpoint.forward(9), 'StringExpected');

  assert.equal(await endpoint.close(), undefined);
  assert.equal(await endpoint.close(), undefined);
  fail(() => endpoint.disconnect([]), 'GenericFailure', 'the endpoint is closed');
  fail(() => endpoint.admitKeys([], []), 'GenericFailure', 'the endpoint is closed');
  await rejects(endpoint.proxy(host.address()), 'the endpoint is closed');
  await rejects(endpoint.forward('127.0.0.1:9'), 'the endpoint is closed');
  await rejects(endpoint.rebind(), 'the endpoint is closed');
  await rejects(endpoint.setRelays([]), 'the endpoint is closed');
  assert.equal(await endpoint.networkChange(), undefined);
  // The queries keep answering; no socket is bound any more.
  assert.equal(endpoint.port(), null);
  assert.equal(endpoint.route(host.address().endpointId), null);
  assert.deepEqual(endpoint.relayStates(), []);
  assert.equal(typeof endpoint.address().endpointId, 'string');
});

test('HostAddress conversions and the loopback proxy: port, setHost, close', async () => {
  const guest = await bound(9);
  const host = await bound(10);
  const stranger = await bound(11);
  const cases = [
    [undefined, 'ObjectExpected', 'Failed to get property'],
    [{ endpointId: 'x' }, 'InvalidArg', 'Missing field `relayUrls`'],
    [{ endpointId: 1, relayUrls: [], directAddresses: [] }, 'StringExpected', /expected a string on HostAddress\.endpointId$/],
    [{ endpointId: 'x', relayUrls: ['a', 1], directAddresses: [] }, 'StringExpected', /expected a string on HostAddress\.relayUrls$/],
    [{ endpointId: 'x', relayUrls: [], directAddresses: null }, 'ArrayExpected', 'Failed to get Array length on HostAddress.directAddresses'],
  ];
  for (const [value, code, message] of cases) fail(() => guest.proxy(value), code, message);
  await rejects(guest.proxy({ endpointId: 'nope', relayUrls: [], directAddresses: [] }), /^invalid host address: endpoint id: /);
  await rejects(guest.proxy({ ...host.address(), directAddresses: ['nowhere'] }), /^invalid host address: direct address nowhere: /);

  const proxy = await guest.proxy({ ...host.address(), relayUrls: [], directAddresses: [] });
  assert.ok(proxy instanceof LoopbackProxy);
  const port = proxy.port;
  assert.ok(port >= 1 && port <= 65535);
  assert.equal(proxy.port, port);
  assert.throws(() => { proxy.port = 1; }, TypeError);
  assert.equal(proxy.port, port);

  assert.equal(proxy.setHost(host.address()), undefined);
  fail(() => proxy.setHost(stranger.address()), 'GenericFailure', 'invalid host address: a loopback port carries to one host');
  fail(() => proxy.setHost({ endpointId: 'x', relayUrls: [], directAddresses: [] }), 'GenericFailure', /^invalid host address: endpoint id: /);
  fail(() => proxy.setHost({ endpointId: 'x' }), 'InvalidArg', 'Missing field `relayUrls`');
  assert.equal(proxy.close(), undefined);
  assert.equal(proxy.close(), undefined);
  assert.equal(proxy.port, port);
  assert.equal(proxy.setHost(host.address()), undefined);
});

// A TCP server that answers every line with "echo: " and the line.
async function echoServer() {
  const server = net.createServer((socket) => {
    readline.createInterface({ input: socket }).on('line', (line) => socket.write(`echo: ${line}\n`));
    socket.on('error', () => {});
  });
  server.listen(0, '127.0.0.1');
  await once(server, 'listening');
  return server;
}

// Connects to the proxy, sends `request`, and collects the reply until `until` is in it.
async function exchange(port, request, until) {
  const socket = net.connect(port, '127.0.0.1');
  socket.on('error', () => {});
  await once(socket, 'connect');
  socket.write(request);
  let received = '';
  const done = new Promise((resolve) => {
    socket.on('data', (chunk) => {
      received += chunk.toString('latin1');
      if (received.includes(until)) resolve();
    });
    socket.on('close', resolve);
  });
  const timeout = setTimeout(() => socket.destroy(), 15000);
  await done;
  clearTimeout(timeout);
  socket.destroy();
  return received;
}

test('a CONNECT through a loopback proxy reaches the host forward target', async () => {
  const server = await echoServer();
  try {
    const host = await bound(12);
    const guest = await bound(13);
    await host.forward(`127.0.0.1:${server.address().port}`);
    assert.deepEqual(host.admitKeys([guest.address().endpointId], []), []);
    const proxy = await guest.proxy(host.address());
    const reply = await exchange(proxy.port, 'CONNECT service.local:80 HTTP/1.1\r\nHost: service.local:80\r\n\r\nhello\n', 'echo: hello\n');
    assert.equal(reply, 'HTTP/1.1 200 Connection Established\r\n\r\necho: hello\n');
    assert.equal(guest.route(host.address().endpointId), 'direct');
    assert.equal(guest.refusal(host.address().endpointId), null);

    // A second proxy to the same host, whose JavaScript object may be collected: it serves until
    // its endpoint ends.
    const second = (await guest.proxy(host.address())).port;
    const raw = await exchange(second, 'plain\n', 'echo: plain\n');
    assert.equal(raw, 'echo: plain\n');
    proxy.close();
  } finally {
    server.close();
  }
});

// Whether a TCP connection to 127.0.0.1:port is refused.
async function refused(port) {
  const socket = net.connect(port, '127.0.0.1');
  const outcome = await new Promise((resolve) => {
    socket.once('connect', () => resolve('open'));
    socket.once('error', (e) => resolve(e.code));
  });
  socket.destroy();
  return outcome === 'ECONNREFUSED';
}

test('collection: a collected proxy serves on, a collected endpoint ends its proxies', async () => {
  v8.setFlagsFromString('--expose-gc');
  const gc = vm.runInNewContext('gc');
  const server = await echoServer();
  try {
    const host = await bound(16);
    await host.forward(`127.0.0.1:${server.address().port}`);
    const guest = await bound(17);
    let guest2 = await Endpoint.bind(config(18));
    host.admitKeys([guest.address().endpointId, guest2.address().endpointId], []);

    const loose = (await guest.proxy(host.address())).port;
    const kept = await guest2.proxy(host.address());
    assert.equal(await exchange(kept.port, 'before\n', 'echo: before\n'), 'echo: before\n');
    guest2 = null;
    gc();
    // The proxy whose object went serves on; the one whose endpoint went stops accepting.
    assert.equal(await exchange(loose, 'after\n', 'echo: after\n'), 'echo: after\n');
    let stopped = false;
    for (let i = 0; i < 200 && !stopped; i++) {
      gc();
      await new Promise((resolve) => setTimeout(resolve, 10));
      stopped = await refused(kept.port);
    }
    assert.ok(stopped, 'the proxy of a collected endpoint still accepts');
    assert.equal(kept.setHost(host.address()), undefined);
  } finally {
    server.close();
  }
});

test('relay states against the test relay: connected, and refused with its reason', async (t) => {
  const relayBin = path.join(buildDir, 'tests', 'transport', 'tovanik-test-relay');
  const relay = async (args) => {
    const child = spawn(relayBin, args, { stdio: ['pipe', 'pipe', 'inherit'] });
    t.after(() => child.stdin.end());
    const [line] = await once(readline.createInterface({ input: child.stdout }), 'line');
    return line.trim();
  };
  const endpoint = await bound(14);
  const id = endpoint.address().endpointId;
  const open = await relay(['--allow', id]);
  const closed = await relay(['--allow', (await bound(15)).address().endpointId, '--deny-reason', 'no room here']);
  await endpoint.setRelays([open, closed]);
  const states = () => endpoint.relayStates();
  assert.deepEqual(states().map((s) => s.url), [open, closed]);
  assert.ok(await eventually(() => states()[0].connected && states()[1].refusal !== undefined), JSON.stringify(states()));
  assert.deepEqual(states()[0], { url: open, connected: true });
  assert.equal('refusal' in states()[0], false);
  assert.deepEqual(Object.keys(states()[1]), ['url', 'connected', 'refusal']);
  assert.match(states()[1].refusal, /no room here/);
  assert.deepEqual(endpoint.address().relayUrls.length > 0, true);
  await rejects(endpoint.setRelays(['not a url']), /^invalid relay URL not a url: /);
  await endpoint.setRelays([]);
  assert.deepEqual(endpoint.relayStates(), []);
});
