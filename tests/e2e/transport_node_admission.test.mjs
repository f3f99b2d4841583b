// The Node-API module's admission classes driven from a real Node.js host: exports and their
// attributes, the call steps and their errors, conversions of presentations and times, and whole
// admissions between a showing and a scanning side with transcripts signed by node:crypto.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import v8 from 'node:v8';
import vm from 'node:vm';
import { spawnSync } from 'node:child_process';
import { load, modulePath, longTermKey, offer, grant, thrown } from './transport_node_module.mjs';

const m = load();
const { ScanCodes, ScanShower, ScanScanner } = m;
const T0 = 1_700_000_000_000;
const TIME = 'a time is a whole number of milliseconds from 0';

const fail = (fn, code, message) => {
  const error = thrown(fn);
  assert.equal(Object.getPrototypeOf(error), Error.prototype, `${error}`);
  assert.equal(error.code, code, `${error.message}`);
  if (message instanceof RegExp) assert.match(error.message, message);
  else if (message !== undefined) assert.equal(error.message, message);
  return error;
};

// A shower with its code shown, and a scanner that scanned it.
function started({ at = T0, rendezvous = Buffer.from('rv-1') } = {}) {
  const showerKey = longTermKey();
  const scannerKey = longTermKey();
  const showerPresentation = grant(showerKey.point, 2);
  const scannerPresentation = offer(scannerKey.point);
  const codes = new ScanCodes(at);
  const shower = codes.show(showerPresentation, rendezvous, at);
  const shown = shower.poll(at);
  assert.deepEqual(shown.send, []);
  assert.equal(shown.next.kind, 'showScanCode');
  const scanner = ScanScanner.scan(shown.next.code, scannerPresentation, at + 1000);
  return { codes, shower, scanner, showerKey, scannerKey, showerPresentation, scannerPresentation, code: shown.next.code };
}

const sameBytes = (actual, expected) => assert.ok(Buffer.compare(actual, expected) === 0);

// The presentation as it comes back from the module (Buffers) equals the one given.
function samePresentation(actual, expected) {
  assert.deepEqual(JSON.parse(JSON.stringify(actual)), JSON.parse(JSON.stringify(expected)));
  assert.deepEqual(Object.keys(actual), ['kind', actual.kind]);
}

test('exports, prototypes, attributes and the new guard', () => {
  assert.deepEqual(Object.keys(m).filter((k) => k.startsWith('Scan') || k.startsWith('SCAN')),
    ['ScanCodes', 'ScanShower', 'ScanScanner', 'SCAN_CODE_LIFE_MS', 'SCAN_CHECK_LIFE_MS']);
  assert.equal(m.SCAN_CODE_LIFE_MS, 300000);
  assert.equal(m.SCAN_CHECK_LIFE_MS, 60000);
  const methods = (cls) => Object.getOwnPropertyNames(cls.prototype).filter((n) => n !== 'constructor');
  assert.deepEqual(methods(ScanCodes), ['notBefore', 'show']);
  assert.deepEqual(methods(ScanShower), ['cancel', 'enterCheckCode', 'poll', 'receive', 'signed']);
  assert.deepEqual(methods(ScanScanner), ['cancel', 'poll', 'receive', 'rendezvous', 'signed']);
  for (const cls of [ScanCodes, ScanShower, ScanScanner]) {
    for (const name of methods(cls)) {
      const d = Object.getOwnPropertyDescriptor(cls.prototype, name);
      assert.deepEqual([typeof d.value, d.writable, d.enumerable, d.configurable], ['function', true, true, true], name);
    }
  }
  const scan = Object.getOwnPropertyDescriptor(ScanScanner, 'scan');
  assert.deepEqual([typeof scan.value, scan.writable, scan.enumerable, scan.configurable], ['function', false, false, false]);

  for (const cls of [ScanShower, ScanScanner]) {
    const error = thrown(() => new cls());
    assert.equal(error.message, 'Class contains no `constructor`, can not new it!');
    assert.equal('code' in error, false);
  }
  assert.equal(new ScanCodes(0).notBefore(), 0);

  // The library's one dynamic symbol is the registration function.
  const nm = spawnSync('nm', ['-D', '--defined-only', modulePath], { encoding: 'utf8' });
  assert.equal(nm.status, 0, nm.stderr);
  assert.deepEqual(nm.stdout.trim().split('\n').map((line) => line.split(' ').pop()), ['napi_register_module_v1']);
});

test('this is unwrapped and tag-checked after the arguments', () => {
  const codes = new ScanCodes(0);
  const { shower } = started();
  fail(() => ScanCodes.prototype.notBefore.call({}), 'InvalidArg', 'Failed to unwrap exclusive reference of `ScanCodes` type from napi value');
  fail(() => ScanShower.prototype.poll.call(codes, 0), 'InvalidArg', 'Value is not an instance of class `ScanShower`');
  // An object just used with its own class is still checked against another class.
  for (let i = 0; i < 3; i++) {
    assert.equal(codes.notBefore(), 0);
    fail(() => ScanShower.prototype.cancel.call(codes, 0), 'InvalidArg', 'Value is not an instance of class `ScanShower`');
    fail(() => ScanCodes.prototype.notBefore.call(Object.create(codes)), 'InvalidArg',
      'Failed to unwrap exclusive reference of `ScanCodes` type from napi value');
  }
  fail(() => ScanScanner.prototype.rendezvous.call(shower), 'InvalidArg', 'Value is not an instance of class `ScanScanner`');
  // A bad argument and a bad this: the argument is reported.
  fail(() => ScanShower.prototype.receive.call(codes, 'x', 0), 'InvalidArg', 'Failed to create reference from Buffer');
  // Too few arguments fail on the first missing one; extra ones are ignored.
  fail(() => shower.receive(Buffer.alloc(0)), 'NumberExpected');
  assert.equal(shower.poll(T0, 'extra', 1).next.kind, 'showScanCode');
});

test('a call knows its object after the collector moved it, and never takes a dead one for a new one', () => {
  v8.setFlagsFromString('--expose-gc');
  const gc = vm.runInNewContext('gc');
  const { shower } = started();
  // Two minor collections bring allocation back to the young space it started in, where the
  // next objects take the places of the ones that died.
  const twice = () => { gc({ type: 'minor' }); gc({ type: 'minor' }); };
  for (let i = 0; i < 100; i++) {
    twice();
    let codes = new ScanCodes(i);
    assert.equal(codes.notBefore(), i);
    codes = null;
    twice();
    const next = new ScanCodes(1000 + i);
    assert.equal(next.notBefore(), 1000 + i);
    // Moved by a minor collection, or maybe by a compacting major one.
    gc({ type: i % 2 ? 'minor' : 'major' });
    assert.equal(next.notBefore(), 1000 + i);
    // Right after it, neither an object of another class nor plain objects pass as it.
    fail(() => ScanCodes.prototype.notBefore.call(shower), 'InvalidArg', 'Value is not an instance of class `ScanCodes`');
    for (const object of [{}, Object.create(next)]) {
      fail(() => ScanCodes.prototype.notBefore.call(object), 'InvalidArg',
        'Failed to unwrap exclusive reference of `ScanCodes` type from napi value');
    }
  }
});

test('times: accepted, cut to whole milliseconds, refused with the code of the method', () => {
  for (const [time, expected] of [[0, 0], [1.9, 1], [-0, 0], [2 ** 53 - 1, 2 ** 53 - 1]]) {
    const codes = new ScanCodes(time);
    assert.ok(Object.is(codes.notBefore(), expected), `${time}`);
  }
  const { codes, shower, scanner, code } = started();
  const offerOf = offer(longTermKey().point);
  for (const bad of [-1, NaN, Infinity, -Infinity, 2 ** 53]) {
    fail(() => new ScanCodes(bad), 'GenericFailure', TIME);
    fail(() => codes.show(grant(longTermKey().point), Buffer.alloc(0), bad), 'InvalidArgument', TIME);
    fail(() => ScanScanner.scan(code, offerOf, bad), 'InvalidArgument', TIME);
    for (const side of [shower, scanner]) {
      fail(() => side.poll(bad), 'GenericFailure', TIME);
      fail(() => side.cancel(bad), 'GenericFailure', TIME);
      fail(() => side.receive(Buffer.alloc(1), bad), 'GenericFailure', TIME);
      fail(() => side.signed(Buffer.alloc(64), bad), 'InvalidArgument', TIME);
    }
    fail(() => shower.enterCheckCode('12', bad), 'InvalidArgument', TIME);
  }
  // A time that is no number fails its conversion.
  for (const bad of ['5', null, undefined, {}, 5n]) {
    fail(() => new ScanCodes(bad), 'NumberExpected', /number of milliseconds/);
    fail(() => shower.poll(bad), 'NumberExpected');
  }
  // None of these moved the exchange.
  assert.equal(scanner.poll(T0 + 1000).next.kind, 'sign');
});

test('presentations: types, missing fields and decorations', () => {
  const lt = longTermKey().point;
  const keys = () => ({ longTermKey: lt, transportKey: Buffer.alloc(32) });
  const machine = (extra = {}) => ({ keys: keys(), relayUrls: ['https://relay.example/'], name: 'm', ...extra });
  const cases = [
    [undefined, 'ObjectExpected', 'Failed to get property'],
    [null, 'ObjectExpected', 'Failed to get property'],
    [{}, 'InvalidArg', 'Missing field `kind`'],
    [5, 'InvalidArg', 'Missing field `kind`'],
    [{ kind: 1 }, 'StringExpected', /^invalid type: number `1`, expected a string on Presentation\.kind$/],
    [{ kind: 'Offer', offer: {} }, 'InvalidArg', 'Unknown variant `Offer`'],
    [{ kind: 'offer' }, 'InvalidArg', 'Missing field `offer`'],
    [{ kind: 'offer', offer: null }, 'ObjectExpected', 'Failed to get property on Presentation.offer'],
    [{ kind: 'offer', offer: { keys: { longTermKey: lt }, name: 'x' } }, 'InvalidArg',
      'Missing field `transportKey` on Offer.keys on Presentation.offer'],
    [{ kind: 'offer', offer: { keys: keys() } }, 'InvalidArg', 'Missing field `name` on Presentation.offer'],
    [{ kind: 'offer', offer: { keys: keys(), name: 1 } }, 'StringExpected', /expected a string on Offer\.name on Presentation\.offer$/],
    [{ kind: 'offer', offer: { keys: { longTermKey: 'text', transportKey: lt }, name: '' } }, 'InvalidArg',
      'Failed to create reference from Buffer on NodeKeys.longTermKey on Offer.keys on Presentation.offer'],
    [{ kind: 'offer', offer: { keys: { longTermKey: [1, 2], transportKey: lt }, name: '' } }, 'InvalidArg',
      'Failed to get Buffer pointer and length on NodeKeys.longTermKey on Offer.keys on Presentation.offer'],
    [{ kind: 'grant', grant: { longTermKey: null, machines: [] } }, 'InvalidArg',
      'Failed to create reference from Buffer on Grant.longTermKey on Presentation.grant'],
    [{ kind: 'grant', grant: { longTermKey: lt, machines: 'a' } }, 'ArrayExpected',
      'Failed to get Array length on Grant.machines on Presentation.grant'],
    [{ kind: 'grant', grant: { longTermKey: lt, machines: [machine(), machine({ name: undefined })] } }, 'InvalidArg',
      'Missing field `name` on Grant.machines on Presentation.grant'],
    [{ kind: 'grant', grant: { longTermKey: lt, machines: [machine({ relayUrls: ['a', 1] })] } }, 'StringExpected',
      /expected a string on Machine\.relayUrls on Grant\.machines on Presentation\.grant$/],
    [{ kind: 'grant', grant: { longTermKey: lt, machines: [null] } }, 'ObjectExpected',
      'Failed to get property on Grant.machines on Presentation.grant'],
  ];
  for (const [presentation, code, message] of cases) {
    fail(() => new ScanCodes(0).show(presentation, Buffer.alloc(0), 0), code, message);
    fail(() => ScanScanner.scan(Buffer.alloc(4), presentation, 0), code, message);
  }
  // Only the property that `kind` names is read; other properties are ignored.
  const both = { ...offer(lt, ''), grant: null, extra: 1 };
  assert.equal(new ScanCodes(0).show(both, Buffer.alloc(0), 0).poll(0).next.kind, 'showScanCode');
});

test('bytes: typed arrays and DataViews pass as Buffers, and are copied', () => {
  const { code } = started();
  const lt = longTermKey().point;
  for (const view of [new Uint8Array(code), new DataView(code.buffer.slice(code.byteOffset, code.byteOffset + code.length))]) {
    assert.equal(ScanScanner.scan(view, offer(lt), T0 + 1000).poll(T0 + 1000).next.kind, 'sign');
  }
  const rendezvous = Buffer.from('room');
  const shower = new ScanCodes(0).show(grant(lt), rendezvous, 0);
  rendezvous.fill(0);
  const scanner = ScanScanner.scan(shower.poll(0).next.code, offer(longTermKey().point), 1);
  const a = scanner.rendezvous();
  const b = scanner.rendezvous();
  assert.notEqual(a, b);
  sameBytes(a, Buffer.from('room'));
  a.fill(1);
  sameBytes(scanner.rendezvous(), Buffer.from('room'));
});

test('a throwing getter leaves its own exception as the only one', () => {
  const boom = new Error('from the getter');
  const presentation = { get kind() { throw boom; } };
  assert.equal(thrown(() => new ScanCodes(0).show(presentation, Buffer.alloc(0), 0)), boom);
  const keys = { longTermKey: Buffer.alloc(65), get transportKey() { throw boom; } };
  assert.equal(thrown(() => ScanScanner.scan(Buffer.alloc(1), { kind: 'offer', offer: { keys, name: '' } }, 0)), boom);
});

test('a whole admission: Buffers both ways, signed transcripts, the check code typed', () => {
  const d = started();
  const first = d.scanner.poll(T0 + 1000);
  assert.equal(first.send.length, 1);
  assert.ok(Buffer.isBuffer(first.send[0]));
  assert.deepEqual(Object.keys(first), ['send', 'next']);
  assert.deepEqual(Object.keys(first.next), ['kind', 'transcript']);
  assert.equal(first.next.kind, 'sign');
  const scannerSigned = d.scanner.signed(d.scannerKey.sign(first.next.transcript), T0 + 1100);
  assert.deepEqual(scannerSigned, { send: [], next: { kind: 'message' } });

  const answered = d.shower.receive(first.send[0], T0 + 1200);
  assert.equal(answered.send.length, 1);
  assert.equal(answered.next.kind, 'sign');
  // A signature of the wrong length, or by another key, is refused and changes nothing.
  fail(() => d.shower.signed(d.showerKey.sign(answered.next.transcript).subarray(0, 63), T0 + 1250), 'SignatureDoesNotVerify',
    'the signature does not verify against the presented long-term key');
  fail(() => d.shower.signed(d.scannerKey.sign(answered.next.transcript), T0 + 1250), 'SignatureDoesNotVerify');
  fail(() => d.shower.enterCheckCode('123', T0 + 1250), 'NotACode', '2');
  const showerSigned = d.shower.signed(d.showerKey.sign(answered.next.transcript), T0 + 1300);
  assert.deepEqual(showerSigned.next, { kind: 'enterCheckCode' });
  fail(() => d.shower.signed(Buffer.alloc(64), T0 + 1350), 'NotAsked', 'the exchange does not ask for this now');

  const shown = d.scanner.receive(answered.send[0], T0 + 1400);
  assert.equal(shown.next.kind, 'showCheckCode');
  assert.equal(typeof shown.next.digits, 'number');
  assert.ok(shown.next.digits >= 10 && shown.next.digits <= 99);

  assert.deepEqual(d.shower.receive(shown.send[0], T0 + 1500).next, { kind: 'enterCheckCode' });
  const confirmed = d.shower.enterCheckCode(String(shown.next.digits), T0 + 1600);
  assert.equal(confirmed.send.length, 1);
  assert.equal(confirmed.next.kind, 'ended');
  assert.equal(confirmed.next.outcome.kind, 'admitted');
  samePresentation(confirmed.next.outcome.peer, d.scannerPresentation);
  sameBytes(confirmed.next.outcome.peer.offer.keys.longTermKey, d.scannerKey.point);

  const admitted = d.scanner.receive(confirmed.send[0], T0 + 1700);
  assert.deepEqual(admitted.send, []);
  assert.equal(admitted.next.outcome.kind, 'admitted');
  samePresentation(admitted.next.outcome.peer, d.showerPresentation);
  assert.ok(admitted.next.outcome.peer.grant.machines.every((mm) => Buffer.isBuffer(mm.keys.transportKey)));
  // Later steps repeat the outcome.
  assert.deepEqual(d.scanner.poll(T0 + 2000).next.outcome.kind, 'admitted');
  sameBytes(d.scanner.rendezvous(), Buffer.from('rv-1'));
});

test('a wrong check code refuses both sides', () => {
  const d = started();
  const first = d.scanner.poll(T0 + 1000);
  d.scanner.signed(d.scannerKey.sign(first.next.transcript), T0 + 1100);
  const answered = d.shower.receive(first.send[0], T0 + 1200);
  d.shower.signed(d.showerKey.sign(answered.next.transcript), T0 + 1300);
  const shown = d.scanner.receive(answered.send[0], T0 + 1400);
  d.shower.receive(shown.send[0], T0 + 1500);
  const wrong = String(shown.next.digits === 99 ? 98 : shown.next.digits + 1);
  const refused = d.shower.enterCheckCode(wrong, T0 + 1600);
  assert.deepEqual(refused.next, { kind: 'ended', outcome: { kind: 'refused', refusal: 'wrong-check-code' } });
  assert.equal('cancelReason' in refused.next.outcome, false);
  assert.equal(refused.send.length, 1);
  const peer = d.scanner.receive(refused.send[0], T0 + 1700);
  assert.equal(peer.next.outcome.kind, 'refused');
  assert.equal(peer.next.outcome.refusal, 'cancelled-by-peer');
  assert.deepEqual(Object.keys(peer.next.outcome), ['kind', 'refusal', 'cancelReason']);
  assert.equal(peer.next.outcome.cancelReason, 'mismatched-sas');
});

test('cancel and lapse: a scanner made at 1 lapses at 60001, not 60000', () => {
  const codes = new ScanCodes(0);
  const shower = codes.show(grant(longTermKey().point), Buffer.alloc(0), 0);
  const scanner = ScanScanner.scan(shower.poll(0).next.code, offer(longTermKey().point), 1);
  assert.equal(scanner.poll(60000).next.kind, 'sign');
  const lapsed = scanner.poll(60001);
  assert.deepEqual(lapsed.next, { kind: 'ended', outcome: { kind: 'lapsed' } });
  const cancelled = shower.cancel(2);
  assert.deepEqual(cancelled.next, { kind: 'ended', outcome: { kind: 'refused', refusal: 'cancelled' } });
});

test('refusals of the registry and the scanning side', () => {
  const lt = longTermKey().point;
  const codes = new ScanCodes(0);
  fail(() => codes.show(grant(lt), Buffer.alloc(256), 0), 'InvalidRendezvous', 'the rendezvous is longer than 255 bytes');
  fail(() => codes.show(grant(Buffer.alloc(64, 4)), Buffer.alloc(0), 0), 'InvalidPresentation');
  const shortTransport = offer(lt);
  shortTransport.offer.keys.transportKey = Buffer.alloc(31);
  fail(() => codes.show(shortTransport, Buffer.alloc(0), 0), 'InvalidPresentation');
  const shower = codes.show(grant(lt), Buffer.alloc(0), 0);
  fail(() => codes.show(grant(lt), Buffer.alloc(0), 0), 'Busy', 'the last one has not ended');
  const code = shower.poll(0).next.code;
  fail(() => ScanScanner.scan(Buffer.from('no code'), offer(lt), 1), 'Unreadable', 'malformed');
  fail(() => ScanScanner.scan(code, grant(Buffer.alloc(64, 4)), 1), 'InvalidPresentation');
  fail(() => ScanScanner.scan(code, offer(lt), 300000), 'CodeLapsed', 'the scanned code has lapsed');
  // A scanner that started pauses the registry for a minute.
  const scanner = ScanScanner.scan(code, offer(longTermKey().point), 10);
  shower.receive(scanner.poll(10).send[0], 20);
  shower.cancel(30);
  fail(() => codes.show(grant(lt), Buffer.alloc(0), 40), 'Paused', '60020');
  assert.equal(codes.notBefore(), 60020);
});

test('a shower keeps working after its registry was collected', () => {
  v8.setFlagsFromString('--expose-gc');
  const gc = vm.runInNewContext('gc');
  let codes = new ScanCodes(0);
  const shower = codes.show(grant(longTermKey().point), Buffer.alloc(0), 0);
  codes = null;
  gc();
  assert.equal(shower.poll(1).next.kind, 'showScanCode');
  assert.equal(shower.cancel(2).next.outcome.refusal, 'cancelled');
});
