// Loads the Node-API module from the build tree (QUARN_BUILD_DIR, default build/release), and key
// material for the admission tests made with node:crypto.
import { createRequire } from 'node:module';
import path from 'node:path';
import crypto from 'node:crypto';

export const buildDir = process.env.QUARN_BUILD_DIR ?? path.resolve('build/release');
export const modulePath = path.join(buildDir, 'transport', 'node', 'libtovanik_transport_node.node');
export const load = () => createRequire(import.meta.url)(modulePath);

const fromJwk = (text) => Buffer.from(text, 'base64url');

// A P-256 long-term key: its uncompressed point and a signer of transcripts (r || s, IEEE P1363).
export function longTermKey() {
  const { publicKey, privateKey } = crypto.generateKeyPairSync('ec', { namedCurve: 'P-256' });
  const jwk = publicKey.export({ format: 'jwk' });
  const point = Buffer.concat([Buffer.from([4]), fromJwk(jwk.x), fromJwk(jwk.y)]);
  const sign = (transcript) => crypto.sign('sha256', transcript, { key: privateKey, dsaEncoding: 'ieee-p1363' });
  return { point, sign };
}

// An Ed25519 public key, 32 bytes.
export function transportKey() {
  const { publicKey } = crypto.generateKeyPairSync('ed25519');
  return fromJwk(publicKey.export({ format: 'jwk' }).x);
}

export const offer = (longTerm, name = 'new phone') => ({
  kind: 'offer',
  offer: { keys: { longTermKey: longTerm, transportKey: transportKey() }, name },
});

export const grant = (longTerm, machines = 1) => ({
  kind: 'grant',
  grant: {
    longTermKey: longTerm,
    machines: Array.from({ length: machines }, (_, i) => ({
      keys: { longTermKey: longTermKey().point, transportKey: transportKey() },
      relayUrls: ['https://relay.example/'],
      name: `machine ${i}`,
    })),
  },
});

// Runs `fn` and gives what it threw (fails when it throws nothing).
export function thrown(fn) {
  try {
    fn();
  } catch (error) {
    return error;
  }
  throw new Error('nothing was thrown');
}
