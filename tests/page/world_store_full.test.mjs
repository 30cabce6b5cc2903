// A full store in a browser: Chromium's profile on a small file system of
// its own (tmpfs in a private mount namespace), filled by another database
// of the same site until IndexedDB refuses with QuotaExceededError, as it
// does on a full disk. The save that does not fit is told plainly, the
// game goes on, the last completed save stays whole, and once there is room
// again the next save writes everything.
//
// The file runs itself again inside `unshare -m` with the small file system
// mounted, and passes when that run passes.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { after, before, test } from 'node:test';
import { openGame } from './harness.mjs';
import { database } from './worlddb.mjs';

const SMALL_DISK_MB = 24;
const here = fileURLToPath(import.meta.url);

// A mount namespace of its own, or why there is none here (in a chroot
// whose root is no mount point, for one, its mounts cannot be made private).
function privateMountsRefused(flags) {
  const probe = spawnSync('unshare', [...flags, 'true'], { encoding: 'utf8' });
  return probe.status === 0 ? null : `no private mount namespace here: ${(probe.stderr || probe.error?.message || '').trim()}`;
}

if (!process.env.STONEFOLD_SMALL_DISK) {
  const flags = ['-m', '--propagation', 'private', ...(process.getuid() === 0 ? [] : ['--map-root-user'])];
  test(`on a file system of ${SMALL_DISK_MB} MB`, { skip: privateMountsRefused(flags) ?? false }, () => {
    const dir = mkdtempSync(path.join(tmpdir(), 'sf-small-disk-'));
    try {
      const inner = `mount -t tmpfs -o size=${SMALL_DISK_MB}m tmpfs "$0" && STONEFOLD_SMALL_DISK="$0" TMPDIR="$0" exec "$1" "$2"`;
      // A run of its own, not a file of this test run (node:test would skip it).
      const env = { ...process.env };
      delete env.NODE_TEST_CONTEXT;
      const run = spawnSync('unshare', [...flags, 'sh', '-c', inner, dir, process.execPath, here], { stdio: 'inherit', env });
      assert.equal(run.status, 0, 'the run on the small file system passed');
    } finally {
      rmSync(dir, { recursive: true, force: true });
    }
  });
} else {
  let game;
  before(async () => { game = await openGame(); });
  after(() => game?.close());

  const until = (page, fn, arg) => page.waitForFunction(fn, arg, { polling: 20, timeout: 30000 });
  // Every stored cell of every world, "x,y,z" sorted.
  const storedCells = async page => Object.values((await database(page))?.cells ?? {}).flatMap(Object.keys).sort();

  // Fills the disk with random bytes in another database of the site,
  // in ever smaller pieces, until not even 4 KB more fit.
  function fillDisk() {
    return new Promise((resolve, reject) => {
      const req = indexedDB.open('filler', 1);
      req.onupgradeneeded = () => req.result.createObjectStore('bytes');
      req.onerror = () => reject(req.error);
      req.onsuccess = async () => {
        const db = req.result;
        let size = 1 << 20, n = 0, refused = null;
        while (size >= 4096) {
          const bytes = new Uint8Array(size);
          for (let k = 0; k < size; k += 65536) crypto.getRandomValues(bytes.subarray(k, Math.min(size, k + 65536)));
          const error = await new Promise(done => {
            const tx = db.transaction('bytes', 'readwrite');
            tx.objectStore('bytes').put(bytes, n++);
            tx.oncomplete = () => done(null);
            tx.onabort = () => done(tx.error?.name ?? 'aborted');
          });
          if (error) {
            refused = error;
            size >>= 1;
          }
        }
        db.close();
        resolve(refused);
      };
    });
  }

  test('a save that does not fit: "Brak miejsca…", the game goes on, the last save whole; with room again, everything is saved', async () => {
    const { page } = game;
    await page.evaluate(() => worldsReady);
    await page.fill('#worldName', 'Pełny dysk');
    await page.click('#btnNewWorld');
    await page.click('#btnSolo');
    await until(page, () => savingWorld);
    await page.evaluate(async () => { setBlock(1, 60, 1, 4); await saveWorld(); });
    assert.deepEqual(await storedCells(page), ['1,60,1']);

    assert.equal(await page.evaluate(fillDisk), 'QuotaExceededError');
    const failure = await page.evaluate(async () => {
      let seed = 11;
      const rnd = n => { seed = (Math.imul(seed, 1103515245) + 12345) & 0x7fffffff; return (seed >>> 8) % n; };
      while (changedCells.size < 20000) {
        const x = rnd(200) - 100, z = rnd(200) - 100, y = 10 + rnd(50), id = rnd(10);
        if (id !== terrainAt(x, y, z)) setBlock(x, y, z, id);
      }
      return (await saveWorld())?.code ?? null;
    });
    assert.equal(failure, 'full');
    assert.match(await page.evaluate(() => document.getElementById('worldStatus').textContent), /^Brak miejsca na zapis świata\. Gra toczy się dalej/);
    assert.equal(await page.evaluate(() => worldDirty && getBlock(1, 60, 1) === 4 && changedCells.size), 20000, 'every cell still played, unsaved');
    assert.deepEqual(await storedCells(page), ['1,60,1'], 'the last completed save, whole and alone');

    await page.evaluate(() => new Promise((resolve, reject) => {
      const req = indexedDB.deleteDatabase('filler');
      req.onsuccess = resolve;
      req.onerror = () => reject(req.error);
    }));
    assert.equal(await page.evaluate(async () => (await saveWorld())?.code ?? null), null);
    const expected = await page.evaluate(() => [...changedCells.keys()].sort());
    assert.deepEqual(await storedCells(page), expected);
    assert.equal(await page.evaluate(() => document.getElementById('worldStatus').textContent), 'Świat zapisany');
  });
}
