// Saving what Solo builds into the world database (IndexedDB): a few
// seconds after the last change, on the way out of a closing tab, while
// edits never pause, and a little at a time for a big world; it opens again
// after the page is closed. A client saves nothing; damaged or unreadable
// storage is told and never saved over, and a failed save loses nothing.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { openGame } from './harness.mjs';
import {
  SAVED, database, emptyStorage, newTab, recordBytes, reopen, solo, status, storedWhen, storeWorlds, until, watchDatabase, writeDatabase,
} from './worlddb.mjs';

let game;
before(async () => { game = await openGame(); });
after(() => game?.close());

// Closed as a tab is closed: the page's unload handlers run, and the tab is
// gone once this settles (what it wrote on the way out may land later).
async function closeAsUser(page) {
  const closed = page.waitForEvent('close');
  await page.close({ runBeforeUnload: true });
  await closed;
}

const worldId = page => page.evaluate(() => worldId);

// Player edits: one in the start area, one far off in a column not generated
// yet, one high above ground at negative coordinates, and a cell broken and
// put back as it was generated (no change at all). The world's seed is
// random, so the block put back is the one that was there. Answers when the
// last edit was made (performance.now()).
const EDITS = [[8, 20, 8, 8], [200, 5, 200, 4], [-20, 40, -33, 5]];
function edit(edits) {
  for (const [x, y, z, id] of edits) setBlock(x, y, z, id);
  const h = heightAt(3, 3), generated = getBlock(3, h, 3);
  setBlock(3, h, 3, 0);
  setBlock(3, h, 3, generated);
  return performance.now();
}

describe('build, close, reopen', () => {
  test('edits are saved a few seconds after the last change and come back over the terrain', async () => {
    const first = await reopen(game, { init: watchDatabase });
    assert.equal(await solo(first), true);
    const edited = await first.evaluate(edit, EDITS);
    assert.equal(await first.evaluate(() => changedCells.size), 3);
    await until(first, saved => document.getElementById('worldStatus').textContent === saved, SAVED);
    const written = await first.evaluate(() => __idb.writes.filter(([store]) => store === 'regions').map(([, , , at]) => at));
    assert.ok(written.length > 0 && Math.min(...written) - edited >= 2900, `saved ${Math.min(...written) - edited} ms after the last change`);
    const id = await worldId(first);
    const stored = await database(first);
    // One region of 32 × 32 blocks for each edit.
    assert.deepEqual(stored.regions[id].sort(), ['-1,-2', '0,0', '6,6']);
    assert.deepEqual(stored.cells[id], { '-20,40,-33': 5, '200,5,200': 4, '8,20,8': 8 });
    await closeAsUser(first);

    const second = await newTab(game);
    assert.equal(await second.evaluate(() => getBlock(8, 20, 8)), 3, 'generated stone before Solo');
    await solo(second);
    const got = await second.evaluate(() => {
      // Cells beyond the ground land when their columns are made; the chunk
      // of the cell high above ground did not exist before.
      ensureAround(-20, -33);
      const rebuilt = toBuild.has(key(-2, 1, -3)) || meshes.has(key(-2, 1, -3));
      ensureAround(200, 200);
      return {
        rebuilt,
        cells: [[8, 20, 8], [200, 5, 200], [-20, 40, -33], [200, 4, 200], [201, 5, 200]].map(c => getBlock(...c)),
        terrain: [terrainAt(200, 4, 200), terrainAt(201, 5, 200)],
        changed: changedCells.size,
      };
    });
    assert.deepEqual(got.cells.slice(0, 3), [8, 4, 5]);
    assert.deepEqual(got.cells.slice(3), got.terrain, 'the far column still gets its terrain around the edit');
    assert.equal(got.rebuilt, true);
    assert.equal(got.changed, 3);
    await second.close();
  });

  // Drawing the world's picture as the tab goes away takes as long as it
  // takes here, or two seconds, as on a slow machine; the browser may cut a
  // closing tab off before it is drawn.
  const PICTURES = [
    ['', undefined],
    [', even when its picture is slow to draw', () => {
      const draw = CanvasRenderingContext2D.prototype.drawImage;
      CanvasRenderingContext2D.prototype.drawImage = function (...args) {
        const end = performance.now() + 2000;
        while (performance.now() < end);
        return draw.apply(this, args);
      };
    }],
  ];
  for (const [how, init] of PICTURES) {
    test(`an edit made just before the page is closed is saved on the way out${how}`, async () => {
      const page = await reopen(game, { init });
      await solo(page);
      await page.evaluate(() => setBlock(9, 30, 9, 7));
      assert.notEqual(await status(page), SAVED);
      const id = await worldId(page);
      await closeAsUser(page);
      // Read from the first tab until the closed one's save has landed.
      await storedWhen(game.page, stored => stored.cells[id]?.['9,30,9'] === 7);
      const again = await newTab(game);
      await solo(again);
      assert.equal(await again.evaluate(() => getBlock(9, 30, 9)), 7);
      await again.close();
    });
  }

  // A busy room: changes never pause for the few seconds a save waits for.
  test('edits every 500 ms that never pause: the world is still saved while they go on', async () => {
    const page = await reopen(game, { init: watchDatabase });
    await solo(page);
    const edits = await page.evaluate(() => new Promise(resolve => {
      let edits = 0;
      const timer = setInterval(() => {
        setBlock(9 + edits, 30, 9, 1 + edits % 9);
        edits++;
        if (__idb.writes.some(([store]) => store === 'regions') || edits === 24) {
          clearInterval(timer);
          resolve(edits);
        }
      }, 500);
    }));
    assert.ok(edits < 24, `nothing saved over ${edits} edits, 500 ms apart`);
    const id = await worldId(page);
    await storedWhen(page, stored => Object.keys(stored.cells[id] ?? {}).length > 0, 5000);
    await page.close();
  });

  test('a client (Join) neither loads nor saves', async () => {
    const page = await reopen(game);
    await solo(page);
    await page.evaluate(() => { setBlock(9, 30, 9, 7); return saveWorld(); });
    await page.close();
    const saved = await database(game.page);

    const client = await newTab(game, watchDatabase);
    const before = await client.evaluate(() => ({ opens: __idb.opens, transactions: __idb.transactions.length }));
    await client.fill('#code', '1234');
    await client.click('#btnJoin');
    const got = await client.evaluate(async () => {
      const cell = [getBlock(9, 30, 9), terrainAt(9, 30, 9)];
      setBlock(9, 30, 9, 7, true);
      const saving = savingWorld;
      await saveWorld();
      dispatchEvent(new PageTransitionEvent('pagehide'));
      await saveWorld();
      return { cell, saving, opens: __idb.opens, transactions: __idb.transactions.length };
    });
    assert.equal(got.cell[0], got.cell[1], 'the stored cell is not played by the client');
    assert.deepEqual({ opens: got.opens, transactions: got.transactions }, before, 'no database asked for after Join');
    assert.equal(got.saving, false);
    await client.close();
    assert.deepEqual(await database(game.page), saved);
  });

  test('"Nowy świat" makes another world: the next Solo starts it empty, and the first one keeps its cells', async () => {
    const page = await reopen(game);
    await solo(page);
    await page.evaluate(() => { setBlock(9, 30, 9, 7); return saveWorld(); });
    const firstId = await worldId(page);
    await page.close();

    const next = await newTab(game);
    await next.fill('#worldName', 'Drugi');
    await next.fill('#seed', '0');
    await next.click('#btnNewWorld');
    await solo(next);
    const [cell, generated] = await next.evaluate(() => [getBlock(9, 30, 9), terrainAt(9, 30, 9)]);
    assert.equal(cell, generated);
    await next.evaluate(() => { setBlock(10, 30, 10, 6); return saveWorld(); });
    assert.deepEqual(await next.evaluate(() => worlds.map(w => w.name)), ['Drugi', 'Świat 1']);
    const secondId = await worldId(next);
    const both = await database(next);
    assert.deepEqual(Object.keys(both.worlds).sort(), [firstId, secondId].sort());
    assert.deepEqual([both.worlds[firstId].name, both.worlds[secondId].name], ['Świat 1', 'Drugi']);
    assert.deepEqual(both.cells[secondId], { '10,30,10': 6 });
    assert.deepEqual(both.cells[firstId], { '9,30,9': 7 });
    await next.close();

    const back = await newTab(game);
    assert.equal(await back.evaluate(() => chosenWorld.name), 'Drugi', 'the world played last is chosen');
    await back.click('#worldList li:nth-child(2)');
    await solo(back);
    const [kept, other, otherGenerated] = await back.evaluate(() => [getBlock(9, 30, 9), getBlock(10, 30, 10), terrainAt(10, 30, 10)]);
    assert.equal(kept, 7);
    assert.equal(other, otherGenerated, 'the other world\'s cell is not in this one');
    await back.close();
  });
});

describe('storage that cannot be read', () => {
  // A world "Stary" (id "a1") with a region at (0, 0) holding (8, 40, 8) =
  // planks and one at (2, 2) holding (70, 40, 70) = glass.
  const STARY = {
    meta: { a1: { name: 'Stary', seed: 0, played: 1 } },
    regions: [['a1', 0, 0, recordBytes([[8, 40, 8, 4]])], ['a1', 2, 2, recordBytes([[70, 40, 70, 5]])]],
  };
  const regionBad = /^Region 2,2 zapisanego świata jest uszkodzony, więc ta gra nie będzie zapisywana \(żeby go nie nadpisać\)\.$/;
  const notRecords = /^Nie udało się wczytać zapisanego świata, więc ta gra nie będzie zapisywana \(żeby go nie nadpisać\)\. Zapis świata jest uszkodzony; zostaje nietknięty\. Powód: region 2,2 of world a1 is not whole cell records$/;
  // What region (2, 2) holds instead, and what the player is told.
  const DAMAGED = [
    ['records cut short', [...recordBytes([[70, 40, 70, 5]]), 1, 2, 3], notRecords],
    ['not bytes at all', 'stonefold', notRecords],
    ['a cell outside its region', recordBytes([[5, 40, 70, 5]]), regionBad],
    ['a block that does not exist', recordBytes([[70, 40, 70, 200]]), regionBad],
  ];

  // An edit, a save and leaving the world: the player still sees what they
  // were told, and once the tab is closed the database is as it was.
  async function notSavedOver(page, told, stored) {
    await page.evaluate(() => {
      setBlock(9, 40, 9, 7);
      saveWorld();
      dispatchEvent(new PageTransitionEvent('pagehide'));
      return saveWorld();
    });
    assert.match(await status(page), told);
    await page.close();
    assert.deepEqual(await database(game.page), stored);
  }

  for (const [what, value, told] of DAMAGED) {
    test(`a region of ${what}: told, the world played without its cells, and not saved over it`, async () => {
      const stored = await storeWorlds(game, { meta: STARY.meta, regions: [STARY.regions[0], ['a1', 2, 2, value]] });
      const page = await newTab(game);
      assert.equal(await solo(page), false, 'not saving');
      assert.match(await status(page), told);
      assert.deepEqual(await page.evaluate(() => [worldId, changedCells.size, getBlock(8, 40, 8)]), ['a1', 0, 0]);
      await notSavedOver(page, told, stored);
    });
  }

  test('a world whose name or seed is damaged is named in the menu, left out of the list and untouched', async () => {
    const stored = await storeWorlds(game, {
      meta: { ...STARY.meta, b2: { name: 7, seed: 'x', played: 2 } },
      regions: [...STARY.regions, ['b2', 0, 0, recordBytes([[1, 40, 1, 3]])]],
    });
    const page = await newTab(game);
    assert.ok((await page.evaluate(() => worldNotes)).includes('Świata „b2” nie da się odczytać i zostaje nietknięty: its name or seed is damaged'));
    assert.deepEqual(await page.evaluate(() => worlds.map(w => w.name)), ['Stary']);
    assert.equal(await solo(page), true);
    assert.deepEqual(await page.evaluate(() => (ensureAround(70, 70), [getBlock(8, 40, 8), getBlock(70, 40, 70)])), [4, 5]);
    await page.evaluate(() => { setBlock(9, 40, 9, 7); return saveWorld(); });
    const after = await database(page);
    assert.deepEqual([after.worlds.b2, after.cells.b2], [stored.worlds.b2, stored.cells.b2]);
    assert.deepEqual(after.cells.a1, { ...stored.cells.a1, '9,40,9': 7 });
    await page.close();
  });

  // Storage the page cannot open, with a world in it written elsewhere.
  const REFUSED = [
    ['the browser refuses it', storeWorlds, () => {
      IDBFactory.prototype.open = () => { throw new DOMException('Access is denied for this document.', 'SecurityError'); };
    }, /Nie udało się zapisać ani odczytać świata\. Powód: Access is denied for this document\.$/],
    ['a newer version of the game wrote it', async (game, worlds) => {
      await emptyStorage(game);
      await game.page.evaluate(() => new Promise((resolve, reject) => {
        const req = indexedDB.open('stonefold', 2);
        req.onupgradeneeded = () => { req.result.createObjectStore('meta'); req.result.createObjectStore('regions'); };
        req.onsuccess = () => { req.result.close(); resolve(); };
        req.onerror = () => reject(req.error);
      }));
      await writeDatabase(game.page, worlds);
      return database(game.page);
    }, undefined, /Świat zapisała nowsza wersja gry; zostaje nietknięty\. Powód: .+/],
  ];
  for (const [what, store, init, reason] of REFUSED) {
    test(`storage that cannot be opened, ${what}: told, and this game is not saved over it`, async () => {
      const stored = await store(game, STARY);
      const page = await newTab(game, init);
      assert.equal(await solo(page), false, 'not saving');
      const told = await status(page);
      assert.ok(told.startsWith('Nie udało się wczytać listy światów, więc ta gra nie będzie zapisywana (żeby jej nie nadpisać). '), told);
      assert.match(told, reason);
      await notSavedOver(page, reason, stored);
    });
  }
});

test('a failed save is reported, keeps the world, and the next save writes it', async () => {
  const page = await reopen(game);
  await solo(page);
  // The next read-write transaction aborts instead of committing.
  await page.evaluate(() => {
    const transaction = IDBDatabase.prototype.transaction;
    IDBDatabase.prototype.transaction = function (stores, mode, ...rest) {
      const tx = transaction.call(this, stores, mode, ...rest);
      if (mode === 'readwrite') {
        IDBDatabase.prototype.transaction = transaction;
        tx.commit = () => tx.abort();
      }
      return tx;
    };
    setBlock(9, 30, 9, 7);
    return saveWorld();
  });
  assert.match(await status(page), /^Nie udało się zapisać świata — kolejna próba za chwilę\. .*Powód: .*aborted/);
  assert.deepEqual(await page.evaluate(() => [worldDirty, [...changedCells]]), [true, [['9,30,9', 7]]]);
  const id = await worldId(page);
  assert.equal((await database(page)).regions[id], undefined);

  // Tried again by itself a while later.
  await until(page, saved => document.getElementById('worldStatus').textContent === saved, SAVED, 30000);
  assert.deepEqual((await database(page)).cells[id], { '9,30,9': 7 });
  await page.close();
});

describe('a big world, saved a little at a time', () => {
  // 50,000 cells in the air over the start area, where every one is a change.
  const build = () => {
    for (let x = 0; x < 50; x++) for (let z = 0; z < 50; z++) for (let y = 40; y < 60; y++) setBlock(x, y, z, 1 + (x + y + z) % 9);
  };
  const openBigWorld = async () => {
    const page = await reopen(game, { init: watchDatabase });
    await solo(page);
    await page.evaluate(build);
    return page;
  };
  // The world as stored and as played, "x,y,z" -> block.
  const storedAndPlayed = async page => {
    const id = await worldId(page);
    return [(await database(page)).cells[id], await page.evaluate(() => Object.fromEntries(changedCells))];
  };
  // In the page: no turn for paced work ever comes, as in a page without
  // frames whose short timers are held back; longer timers still fire.
  const stallTurns = () => {
    const later = setTimeout;
    window.requestAnimationFrame = () => 0;
    window.setTimeout = (fn, ms, ...args) => (ms >= 100 ? later(fn, ms, ...args) : 0);
  };

  test('a cell changed after it was packed is saved right after, and what is stored is exactly the world', async () => {
    const page = await openBigWorld();
    await page.evaluate(() => {
      saveWorld();
      const [first] = changedCells.keys();
      setBlock(...first.split(',').map(Number), 8);
    });
    await until(page, saved => document.getElementById('worldStatus').textContent === saved && !saveInFlight && !worldDirty, SAVED);
    const [stored, played] = await storedAndPlayed(page);
    assert.equal(Object.keys(played).length, 50000);
    assert.deepEqual(stored, played);
    assert.equal(played['0,40,0'], 8);
    await page.close();
  });

  // Frames so slow, or a world so big, that packing a little at a time would
  // take ever longer: after a while the rest is packed at once.
  test('a save whose packing gets no turns is still written, all of it', async () => {
    const page = await openBigWorld();
    await page.evaluate(stallTurns);
    const written = await page.evaluate(() => Promise.race([saveWorld().then(() => true), new Promise(resolve => setTimeout(() => resolve(false), 15000))]));
    assert.equal(written, true);
    const [stored, played] = await storedAndPlayed(page);
    assert.deepEqual(stored, played);
    await page.close();
  });

  // What the desktop program asks of the page before its window closes.
  test('saveBeforeClose settles once the whole world is stored: a save being packed and a change made meanwhile', async () => {
    const page = await openBigWorld();
    await page.evaluate(async () => {
      saveWorld();
      setBlock(0, 40, 0, 8);  // packed first, so changed after it was packed
      await saveBeforeClose();
    });
    const [stored, played] = await storedAndPlayed(page);
    assert.deepEqual(stored, played);
    assert.equal(stored['0,40,0'], 8);
    await page.close();
  });

  // The page's own pagehide handler, called as closing the tab calls it: a
  // closing page gets no task after it, so the save's writes must be under
  // way before the next one.
  test('a page leaving while its save is being packed finishes it at once', async () => {
    const page = await openBigWorld();
    await page.evaluate(stallTurns);
    const writes = await page.evaluate(async () => {
      const nextTask = () => new Promise(resolve => {
        const channel = new MessageChannel();
        channel.port1.onmessage = resolve;
        channel.port2.postMessage(0);
      });
      const regionPuts = () => __idb.writes.filter(([store]) => store === 'regions').length;
      // A clock that races ahead while the save starts, so that its first
      // turn ends after one region, however fast this machine packs.
      const now = performance.now.bind(performance);
      let ahead = 0;
      performance.now = () => now() + (ahead += 10);
      const saved = saveWorld();
      performance.now = now;
      await nextTask();
      await nextTask();
      const before = regionPuts();
      dispatchEvent(new PageTransitionEvent('pagehide'));
      await nextTask();
      const after = regionPuts();
      await saved;
      return [before, after];
    });
    assert.equal(writes[0], 0, 'not written before');
    assert.equal(writes[1], 4, 'the four regions written at once');
    const [stored, played] = await storedAndPlayed(page);
    assert.deepEqual(stored, played);
    await page.close();
  });
});
