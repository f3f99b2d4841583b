// The scan-code channel's one-way part against an independent RFC 9180 implementation: the
// scanning side's first message, made by our peer program, opens with @hpke/core; and a first
// message sealed by @hpke/core to our showing side's key is accepted (and refused when its
// plaintext or associated data is off by anything).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import path from 'node:path';
import readline from 'node:readline';
import { CipherSuite, HkdfSha256 } from '@hpke/core';
import { DhkemX25519HkdfSha256 } from '@hpke/dhkem-x25519';
import { Chacha20Poly1305 } from '@hpke/chacha20poly1305';

const buildDir = process.env.QUARN_BUILD_DIR ?? path.resolve('build/release');
const peerBin = path.join(buildDir, 'transport', 'core', 'admission', 'tovanik_transport_admission_hpke_peer');

const LABEL = new TextEncoder().encode('TOVANIK_ADMISSION_CHANNEL');
const INITIATE = 'TOVANIK_ADMISSION_SCANNER_INITIATE';
const kem = new DhkemX25519HkdfSha256();
const suite = new CipherSuite({ kem, kdf: new HkdfSha256(), aead: new Chacha20Poly1305() });

const hex = (bytes) => Buffer.from(bytes).toString('hex');
const unhex = (text) => new Uint8Array(Buffer.from(text, 'hex'));
// length of the rendezvous, the rendezvous, 0x01, the tag
const aad = (rendezvous, tag) => Uint8Array.from([rendezvous.length, ...rendezvous, 0x01, tag.charCodeAt(0)]);

test('our first message opens with an independent HPKE recipient', async () => {
  for (const rendezvous of [new Uint8Array(0), new TextEncoder().encode('room-7'), new Uint8Array(255).fill(0x5a)]) {
    const recipient = await suite.kem.generateKeyPair();
    const publicKey = new Uint8Array(await suite.kem.serializePublicKey(recipient.publicKey));
    const run = spawnSync(peerBin, ['seal', hex(publicKey), hex(rendezvous)], { encoding: 'utf8', timeout: 20000 });
    assert.equal(run.status, 0, run.stderr);
    const message = unhex(run.stdout.trim());
    assert.equal(message.length, 32 + INITIATE.length + 16);
    const context = await suite.createRecipientContext({ recipientKey: recipient, enc: message.slice(0, 32), info: LABEL });
    const plaintext = await context.open(message.slice(32), aad(rendezvous, '1'));
    assert.equal(new TextDecoder().decode(plaintext), INITIATE);
    // The same bytes under another tag do not open.
    const again = await suite.createRecipientContext({ recipientKey: recipient, enc: message.slice(0, 32), info: LABEL });
    await assert.rejects(again.open(message.slice(32), aad(rendezvous, '2')));
  }
});

async function showAndSend(rendezvous, makeMessage) {
  const child = spawn(peerBin, ['show', hex(rendezvous)], { stdio: ['pipe', 'pipe', 'pipe'] });
  const lines = readline.createInterface({ input: child.stdout })[Symbol.asyncIterator]();
  try {
    const key = unhex((await lines.next()).value);
    const publicKey = await suite.kem.deserializePublicKey(key);
    child.stdin.write(hex(await makeMessage(publicKey)) + '\n');
    return (await lines.next()).value;
  } finally {
    child.stdin.end();
    child.kill();
  }
}

async function sealTo(publicKey, plaintext, associated) {
  const sender = await suite.createSenderContext({ recipientPublicKey: publicKey, info: LABEL });
  const ct = new Uint8Array(await sender.seal(new TextEncoder().encode(plaintext), associated));
  return Uint8Array.from([...new Uint8Array(sender.enc), ...ct]);
}

test('our showing side takes a first message from an independent HPKE sender', async () => {
  const rendezvous = new TextEncoder().encode('rv');
  const cases = [
    ['the initiate text', (key) => sealTo(key, INITIATE, aad(rendezvous, '1')), 'accepted'],
    ['one byte more', (key) => sealTo(key, INITIATE + 'X', aad(rendezvous, '1')), 'refused Unauthentic'],
    ['another tag', (key) => sealTo(key, INITIATE, aad(rendezvous, '3')), 'refused Unauthentic'],
    ['another rendezvous', (key) => sealTo(key, INITIATE, aad(new TextEncoder().encode('rw'), '1')), 'refused Unauthentic'],
  ];
  for (const [name, make, expected] of cases) {
    assert.equal(await showAndSend(rendezvous, make), expected, name);
  }
});
