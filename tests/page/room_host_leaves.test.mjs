// A room whose room host is gone: each client is told whether the room host
// closed the room or went silent, plays on alone on the world as it has it,
// and can keep that world as a world of its own in the world list, which
// opens as it was. Real pages of one Chromium over real WebRTC data channels,
// with a real signalling server on loopback.
import assert from 'node:assert/strict';
import { after, describe, test } from 'node:test';
import { freePointer, joinThroughMenu, roomGame, roomOpen, startOwn, until } from './mp_room.mjs';
import { database } from './worlddb.mjs';

const room = roomGame();

const TEXT = {
  hostLeft: 'Gospodarz zamknął pokój. Grasz dalej sam.',
  lost: 'Utracono połączenie z gospodarzem pokoju. Grasz dalej sam.',
  keepHint: 'Świat pokoju zostaje u Ciebie: możesz go zachować jako własny (Esc, potem „Zachowaj ten świat”).',
  kept: name => `Świat pokoju zachowany jako „${name}” na liście światów.`,
  keepFailed: 'Nie udało się zachować świata pokoju — spróbuj jeszcze raz. Powód: ',
};

/* ---- page-side helpers, run through evaluate ---------------------------- */

// A few hundred changed cells around the start, every id of the catalogue.
function buildWorld(count) {
  let seed = 3;
  const rnd = n => { seed = (Math.imul(seed, 1103515245) + 12345) & 0x7fffffff; return (seed >>> 8) % n; };
  while (changedCells.size < count) {
    const x = rnd(40) - 20, z = rnd(40) - 20, y = 20 + rnd(30), id = rnd(10);
    if (id !== terrainAt(x, y, z)) setBlock(x, y, z, id);
  }
}

const cellState = () => [...changedCells].sort((a, b) => (a[0] < b[0] ? -1 : 1));
const statusOf = page => page.evaluate(() => document.getElementById('netStatus').textContent);
const noticesOf = page => page.evaluate(() => [...chatLog.querySelectorAll('.notice')].map(l => l.textContent));

// A room host with a built world and one client that has all of it.
async function roomWithWorld() {
  const H = await room.page(), A = await room.page();
  await startOwn(H.page, '#btnHost');
  await H.page.evaluate(buildWorld, 400);
  await joinThroughMenu(A.page, await H.page.evaluate(() => roomCode));
  await roomOpen(H.page, [A.page]);
  await until(A.page, () => roomWorldIn, undefined, 'the room\'s world on the client');
  return { H, A, code: await H.page.evaluate(() => roomCode), seed: await H.page.evaluate(() => worldSeed) };
}

describe('the room host closes its page', () => {
  let H, A, code, seed;
  after(async () => {
    for (const p of [H, A]) await p?.page.close().catch(() => {});
  });

  test('the client is told on its status line and in the chat, keeps its world and plays on alone', async () => {
    ({ H, A, code, seed } = await roomWithWorld());
    // The client's own change, made in the room, stays too.
    await A.page.evaluate(() => setBlock(3, 52, 3, 7));
    await until(H.page, () => getBlock(3, 52, 3) === 7, undefined, 'the client\'s change on the room host');
    const before = await A.page.evaluate(cellState);
    await H.page.close();
    await until(A.page, text => document.getElementById('netStatus').textContent === text, TEXT.hostLeft, 'the status line');
    assert.deepEqual(await noticesOf(A.page), [`${TEXT.hostLeft} ${TEXT.keepHint}`]);
    assert.deepEqual(await A.page.evaluate(cellState), before, 'the world as it was');
    assert.equal(await A.page.evaluate(() => ghosts.size), 0);
    assert.equal(await A.page.isVisible('#btnKeepWorld'), true);

    // Playing on: walking moves the player, edits land, the chat line shows
    // the player's own lines, and nothing fails. The player flies above the
    // built cells, which may wall in the spawn of a random seed.
    const from = await A.page.evaluate(() => { fly = true; player.pos.y = 70; return player.pos.clone(); });
    await A.page.keyboard.down('KeyW');
    await until(A.page, from => player.pos.distanceTo(from) > 1, from, 'the player walking');
    await A.page.keyboard.up('KeyW');
    await A.page.evaluate(() => setBlock(4, 52, 4, 8));
    assert.equal(await A.page.evaluate(() => getBlock(4, 52, 4)), 8);
    await A.page.keyboard.press('KeyT');
    await A.page.keyboard.type('sam tutaj');
    await A.page.keyboard.press('Enter');
    assert.equal(await A.page.evaluate(() => chatLog.lastElementChild.textContent), `${await A.page.evaluate(() => nick.trim())}: sam tutaj`);
    assert.deepEqual(A.errors, []);
  });

  test('a failed keep is told and loses nothing; pressed again, the world is first in the world list, opens as it was, and goes on being saved', async () => {
    await freePointer(A.page);
    const storedBefore = await database(A.page);
    await A.page.evaluate(() => {
      const transaction = IDBDatabase.prototype.transaction;
      // Only the kept world's first write fails, as a full store fails it.
      IDBDatabase.prototype.transaction = function (stores, mode, ...rest) {
        if (mode !== 'readwrite' || !stores.includes('regions')) return transaction.call(this, stores, mode, ...rest);
        IDBDatabase.prototype.transaction = transaction;
        throw new DOMException('brak miejsca', 'QuotaExceededError');
      };
    });
    await A.page.click('#btnKeepWorld');
    await until(A.page, text => document.getElementById('worldStatus').textContent === text, TEXT.keepFailed + 'brak miejsca', 'the failure told');
    assert.equal(await A.page.isEnabled('#btnKeepWorld'), true);
    assert.deepEqual(await A.page.evaluate(() => worlds.map(w => w.name)), [], 'no world listed');

    await A.page.click('#btnKeepWorld');
    await until(A.page, () => document.getElementById('worldStatus').textContent.startsWith('Świat pokoju zachowany'), undefined, 'the world kept');
    const name = `Świat pokoju ${code}`;
    assert.equal(await A.page.evaluate(() => document.getElementById('worldStatus').textContent), TEXT.kept(name));
    assert.equal(await A.page.isVisible('#btnKeepWorld'), false);
    assert.deepEqual(await A.page.evaluate(() => [...worldList.querySelectorAll('.name')].map(n => n.textContent)), [name]);
    // The other worlds are as they were.
    const stored = await database(A.page), kept = await A.page.evaluate(() => worldId);
    for (const part of ['worlds', 'cells']) {
      for (const [id, value] of Object.entries(storedBefore?.[part] ?? {})) assert.deepEqual(stored[part][id], value, `${part} of ${id} untouched`);
    }
    assert.ok(stored.cells[kept], 'the kept world stored');

    // Played on, a change is saved into the kept world.
    await A.page.evaluate(() => { setBlock(5, 52, 5, 9); return saveWorld(); });

    // A fresh page of the same storage lists it first, on the room's seed,
    // and Solo opens it with every cell where it was.
    const O = await room.page();
    await O.page.evaluate(() => worldsReady);
    assert.deepEqual(await O.page.evaluate(() => [chosenWorld.name, chosenWorld.seed]), [name, seed]);
    await startOwn(O.page, '#btnSolo');
    await until(O.page, () => getComputedStyle(menu).display === 'none' && !starting, undefined, 'the chosen world open');
    assert.deepEqual(await O.page.evaluate(cellState), await A.page.evaluate(cellState));
    assert.equal(await O.page.evaluate(() => getBlock(5, 52, 5)), 9);
    await O.page.close();
    assert.deepEqual(A.errors, []);
  });
});

describe('the room host goes silent', () => {
  let H, A;
  after(async () => {
    for (const p of [H, A]) await p?.page.close().catch(() => {});
  });

  // Its connections stay open, but nothing comes through them any more: the
  // client gives the room up after its heartbeat's silence and says so.
  test('the client tells the connection was lost, and offers to keep the world', async () => {
    ({ H, A } = await roomWithWorld());
    const before = await A.page.evaluate(cellState);
    await H.page.evaluate(() => {
      for (const conn of peers.values()) conn.send = () => {};
    });
    await until(A.page, text => document.getElementById('netStatus').textContent === text, TEXT.lost, 'the status line', 20000);
    assert.deepEqual(await noticesOf(A.page), [`${TEXT.lost} ${TEXT.keepHint}`]);
    assert.deepEqual(await A.page.evaluate(cellState), before);
    assert.equal(await A.page.isVisible('#btnKeepWorld'), true);
    assert.equal(await statusOf(H.page), 'Połączono', 'the room host itself goes on');
    assert.deepEqual(A.errors, []);
  });
});
