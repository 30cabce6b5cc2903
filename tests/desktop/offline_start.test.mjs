// The real program starts without the network (tests/desktop/network.sh
// makes the conditions). With name lookups sent to a resolver that never
// answers, the page takes three.js and PeerJS from the
// copies inside the program and nothing asks for the CDN's name; with no
// network at all the game starts and plays.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { rmSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { fileURLToPath } from 'node:url';
import { promisify } from 'node:util';
import * as h from './harness.mjs';

const run = promisify(execFile);
const CDN_HOST = 'unpkg.com';
const CDN_LIBRARIES = ['https://unpkg.com/peerjs@1.5.2/dist/peerjs.min.js', 'https://unpkg.com/three@0.149.0/build/three.min.js'];
const LIBRARY_COPIES = ['/vendor/three@0.149.0/three.min.js', '/vendor/peerjs@1.5.2/peerjs.min.js'];

const probe = fileURLToPath(new URL('./start_probe.mjs', import.meta.url));
const network = fileURLToPath(new URL('./network.sh', import.meta.url));

let dir;
before(() => (dir = h.tempDir('stonefold-offline-')));
after(() => dir && rmSync(dir, { recursive: true, force: true }));

// One start of the program, with its display and inspector, inside a network
// namespace under the given condition; answers what the probe saw.
async function probeStart(condition, args, env = {}) {
  const { stdout } = await run(network, [condition, process.execPath, probe, ...args], {
    timeout: 300000,
    env: { ...process.env, ...env },
  });
  return JSON.parse(stdout);
}

const javascriptOf = (resources) => resources.filter((r) => r.endsWith('.js')).map((r) => new URL(r).pathname);

test('with lookups never answered, the libraries come from the program and the CDN is never asked', async () => {
  const start = await probeStart('unanswered', ['--fetch', `${CDN_LIBRARIES[0]}?v=1`], { LOOKUP_LOG: join(dir, 'lookups') });
  assert.deepEqual(start.libraries, ['object', 'function']);
  assert.deepEqual(javascriptOf(start.resources), LIBRARY_COPIES);
  // Both addresses were refused inside the program, and no lookup of the
  // CDN's name went out for them.
  assert.deepEqual(start.lookups.filter((n) => n.includes(CDN_HOST)), []);
  assert.deepEqual(start.blocked, CDN_LIBRARIES);
  // Any other address goes to the network as before: its lookup is seen
  // (the probe waited for it), and it was not refused.
  assert.equal(start.fetchLookedUp, true);
  assert.deepEqual(start.exit, { code: 0, signal: null });
});

test('with no network at all, the program starts and plays', async () => {
  const start = await probeStart('none', ['--play']);
  assert.deepEqual(start.libraries, ['object', 'function']);
  assert.deepEqual(start.resources.map((r) => new URL(r).pathname), LIBRARY_COPIES);
  assert.equal(start.play.started, true);
  assert.equal(start.play.broken.length, 3);
  assert.deepEqual(start.exit, { code: 0, signal: null });
});
