// Worlds in a browser (localStorage): what Solo builds is there again after
// the page is closed and opened anew, saved region by region; the world of
// earlier versions moves onto the world list; a slot that cannot be read is
// kept aside and never overwritten, and a failed save loses nothing.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { openGame } from './harness.mjs';

const PREFIX = 'stonefold-slot:';
const OLD_SLOT = PREFIX + 'world';
const LIST = PREFIX + 'worlds';
const SAVED = 'Świat zapisany';

let game;
before(async () => { game = await openGame(); });
after(() => game?.close());

// A fresh tab of the same browser profile (same localStorage), menu up, its
// world list read from `slots` (by default what storage holds now).
async function reopen(slots, init) {
  const page = await game.context.newPage();
  if (init) await page.addInitScript(init);
  page.on('dialog', d => { throw new Error(`a browser dialog: ${d.message()}`); });
  await game.page.evaluate(slots => {
    if (!slots) return;
    localStorage.clear();
    for (const [k, v] of Object.entries(slots)) localStorage.setItem(k, v);
  }, slots);
  await page.goto(game.url);
  await page.evaluate(() => worldsReady);
  return page;
}

// The cells of the world played last, read from storage as "x,y,z" -> id,
// region by region, through its index; and the index's regions.
function storedWorld(storage) {
  const [world] = JSON.parse(storage[LIST]).worlds, slot = PREFIX + 'world-' + world.id;
  const index = JSON.parse(storage[slot]), cells = new Map();
  for (const [rx, rz] of index.regions) {
    for (const [k, id] of recordsOf(storage[`${slot}.r${rx}_${rz}`])) cells.set(k, id);
  }
  return { world, index, cells };
}

// A stored world text's records as [["x,y,z", id], ...].
function recordsOf(text) {
  const stored = JSON.parse(text), bytes = Buffer.from(stored.data, 'base64'), records = [];
  assert.deepEqual([stored.format, stored.version, bytes.length], ['stonefold-world', 1, stored.cells * 13]);
  for (let at = 0; at < bytes.length; at += 13) {
    records.push([`${bytes.readInt32LE(at)},${bytes.readInt32LE(at + 4)},${bytes.readInt32LE(at + 8)}`, bytes[at + 12]]);
  }
  return records;
}

const until = (page, fn, arg) => page.waitForFunction(fn, arg, { polling: 20, timeout: 20000 });
const status = page => page.evaluate(() => document.getElementById('worldStatus').textContent);
const storage = page => page.evaluate(() => ({ ...localStorage }));

// Closed as a tab is closed, the page's unload handlers run. A mark written
// after them tells when what they stored has reached the other tabs.
async function closeAsUser(page) {
  await page.evaluate(() => addEventListener('pagehide', () => localStorage.setItem('closed', '1')));
  const closed = page.waitForEvent('close');
  await page.close({ runBeforeUnload: true });
  await closed;
  await until(game.page, () => localStorage.getItem('closed') === '1');
  await game.page.evaluate(() => localStorage.removeItem('closed'));
}

async function solo(page) {
  await page.click('#btnSolo');
  await until(page, () => getComputedStyle(menu).display === 'none');
}

// Player edits: one in the start area, one far off in a column not generated
// yet, one high above ground at negative coordinates, and a cell broken and
// put back as it was generated (no change at all). The world's seed is
// random, so the block put back is the one that was there.
const EDITS = [[8, 20, 8, 8], [200, 5, 200, 4], [-20, 40, -33, 5]];
function edit(edits) {
  for (const [x, y, z, id] of edits) setBlock(x, y, z, id);
  const h = heightAt(3, 3), generated = getBlock(3, h, 3);
  setBlock(3, h, 3, 0);
  setBlock(3, h, 3, generated);
}

describe('build, close, reopen', () => {
  test('edits are saved a few seconds after the last change and come back over the terrain', async () => {
    const first = await reopen({});
    await solo(first);
    await first.evaluate(edit, EDITS);
    assert.equal(await first.evaluate(() => changedCells.size), 3);
    await until(first, saved => document.getElementById('worldStatus').textContent === saved, SAVED);
    const stored = storedWorld(await storage(first));
    // One region of 32 × 32 blocks for each edit.
    assert.deepEqual(stored.index.regions.sort(), [[-1, -2], [0, 0], [6, 6]]);
    assert.deepEqual([...stored.cells].sort(), [['-20,40,-33', 5], ['200,5,200', 4], ['8,20,8', 8]]);
    await closeAsUser(first);

    const second = await reopen();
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

  test('an edit made just before the page is closed is saved on the way out', async () => {
    const page = await reopen({});
    await solo(page);
    await page.evaluate(() => setBlock(9, 30, 9, 7));
    assert.notEqual(await status(page), SAVED);
    await closeAsUser(page);
    const again = await reopen();
    await solo(again);
    assert.equal(await again.evaluate(() => getBlock(9, 30, 9)), 7);
    await again.close();
  });

  // A busy room: changes never pause for the few seconds a save waits for.
  test('edits every 500 ms that never pause: the slot is still written while they go on', async () => {
    const page = await reopen({});
    await solo(page);
    const result = await page.evaluate(slot => new Promise(resolve => {
      let edits = 0;
      const timer = setInterval(() => {
        setBlock(9 + edits, 30, 9, 1 + edits % 9);
        edits++;
        const stored = localStorage.getItem(slot);
        if (stored !== null || edits === 24) {
          clearInterval(timer);
          resolve({ edits, cells: stored && JSON.parse(stored).cells });
        }
      }, 500);
    }), await page.evaluate(() => `stonefold-slot:${worldSlot}.r0_0`));
    assert.ok(result.cells > 0, `nothing saved over ${result.edits} edits, 500 ms apart`);
    assert.ok(result.edits < 24, 'saved before the edits ended');
    await page.close();
  });

  test('a client (Join) neither loads nor saves', async () => {
    const page = await reopen({});
    await solo(page);
    await page.evaluate(() => { setBlock(9, 30, 9, 7); return saveWorld(); });
    const saved = await storage(page);
    await page.close();
    const client = await reopen(saved);
    // The browser keeps slots in local storage: a client reads none.
    await client.evaluate(() => {
      const getItem = Storage.prototype.getItem;
      Storage.prototype.getItem = function (id) { if (id.startsWith('stonefold-slot:')) throw new Error('read by a client'); return getItem.call(this, id); };
    });
    await client.fill('#code', '1234');
    await client.click('#btnJoin');
    await client.evaluate(() => setBlock(9, 30, 9, 7, true));
    assert.equal(await client.evaluate(() => savingWorld), false);
    await client.evaluate(() => saveWorld());
    assert.deepEqual(await storage(client), saved);
    await client.close();
  });

  test('"Nowy świat" makes another world: the next Solo starts it empty, and the first one keeps its cells', async () => {
    const page = await reopen({});
    await solo(page);
    await page.evaluate(() => { setBlock(9, 30, 9, 7); return saveWorld(); });
    await page.close();

    const next = await reopen();
    await next.fill('#worldName', 'Drugi');
    await next.fill('#seed', '0');
    await next.click('#btnNewWorld');
    await solo(next);
    assert.equal(await next.evaluate(() => getBlock(9, 30, 9)), 0);
    await next.evaluate(() => { setBlock(10, 30, 10, 6); return saveWorld(); });
    const both = await storage(next);
    const list = JSON.parse(both[LIST]).worlds;
    assert.deepEqual(list.map(w => w.name), ['Drugi', 'Świat 1']);
    assert.deepEqual([...storedWorld(both).cells], [['10,30,10', 6]]);
    await next.close();

    const back = await reopen();
    assert.equal(await back.evaluate(() => chosenWorld.name), 'Drugi', 'the world played last is chosen');
    await back.click('#worldList li:nth-child(2)');
    await solo(back);
    assert.deepEqual(await back.evaluate(() => [getBlock(9, 30, 9), getBlock(10, 30, 10)]), [7, 0]);
    await back.close();
  });
});

describe('slots that cannot be read', () => {
  const pack = records => Buffer.from(records).toString('base64');
  const worldText = (cells, records) => JSON.stringify({ format: 'stonefold-world', version: 1, cells, data: pack(records) });
  const unreadable = [
    ['damaged text', '{"format":"stonefold-world","version":1,"cel'],
    ['something else', '{"hello":"world"}'],
    ['a newer version', JSON.stringify({ format: 'stonefold-world', version: 2, cells: 0, data: '' })],
    ['records cut short', worldText(2, new Array(13).fill(0))],
    ['a block id outside the catalogue', worldText(1, [...new Array(12).fill(0), 200])],
  ];
  // One cell, (8, 40, 8) = planks, as its region's record.
  const CELL = worldText(1, [8, 0, 0, 0, 40, 0, 0, 0, 8, 0, 0, 0, 4]);
  // A world "Stary" (id "a1") with a region at (0, 0) and one at (2, 2)
  // holding (70, 40, 70) = glass.
  const twoRegions = {
    [LIST]: JSON.stringify({ format: 'stonefold-worlds', version: 1, worlds: [{ id: 'a1', name: 'Stary', seed: 0, played: 1 }] }),
    [PREFIX + 'world-a1']: JSON.stringify({ format: 'stonefold-world-index', version: 1, seed: 0, regions: [[0, 0], [2, 2]] }),
    [PREFIX + 'world-a1.r0_0']: CELL,
    [PREFIX + 'world-a1.r2_2']: worldText(1, [70, 0, 0, 0, 40, 0, 0, 0, 70, 0, 0, 0, 5]),
  };

  for (const [what, text] of unreadable) {
    test(`the old single world, ${what}: kept aside, an empty world, the player told, later saves go to a new world`, async () => {
      const page = await reopen({ [OLD_SLOT]: text });
      await solo(page);
      const aside = Object.keys(await storage(page)).find(k => k.startsWith(OLD_SLOT + '-unreadable-'));
      assert.ok(aside, 'kept under another name');
      assert.equal(await status(page), `Zapisanego świata nie dało się odczytać. Zachowano go jako „${aside.slice(PREFIX.length)}”, a gra zaczyna się w pustym świecie.`);
      assert.equal(await page.evaluate(() => changedCells.size), 0);
      await page.evaluate(() => { setBlock(9, 30, 9, 7); return saveWorld(); });
      const after = await storage(page);
      assert.equal(after[aside], text);
      assert.equal(after[OLD_SLOT], text, 'the old slot is left as it was');
      assert.deepEqual([...storedWorld(after).cells], [['9,30,9', 7]]);
      await page.close();
    });
  }

  // Which slot is damaged, what the player is told, and which cells open.
  const damaged = [
    ['a region', PREFIX + 'world-a1.r2_2', /^Regionu 2,2 świata nie dało się odczytać\. Zachowano go jako „world-a1\.r2_2-unreadable-\d+”; reszta świata jest na miejscu\.$/, [4, 0]],
    // Without its index the regions are looked for around the spawn.
    ['the index', PREFIX + 'world-a1', /^Spisu regionów świata nie dało się odczytać\. Zachowano go jako „world-a1-unreadable-\d+”; odnalezione regiony: 2\.$/, [4, 5]],
  ];
  for (const [what, slot, told, cells] of damaged) {
    for (const [how, text] of unreadable.slice(0, 2)) {
      test(`${what} (${how}): kept aside, the rest of the world opens and is saved again`, async () => {
        const page = await reopen({ ...twoRegions, [slot]: text });
        await solo(page);
        assert.match(await status(page), told);
        assert.deepEqual(await page.evaluate(() => (ensureAround(70, 70), [getBlock(8, 40, 8), getBlock(70, 40, 70)])), cells);
        const aside = Object.keys(await storage(page)).find(k => k.startsWith(slot + '-unreadable-'));
        await page.evaluate(() => { setBlock(9, 40, 9, 7); return saveWorld(); });
        const after = await storage(page);
        assert.equal(after[aside], text, 'kept as it was');
        assert.equal(storedWorld(after).cells.get('9,40,9'), 7);
        assert.equal(storedWorld(after).cells.get('8,40,8'), 4);
        await page.close();
      });
    }
  }

  test('a world list that cannot be read is kept aside and told; the worlds\' slots stay', async () => {
    const page = await reopen({ ...twoRegions, [LIST]: '{"format":"stonefold-worlds","ver' });
    const stored = await storage(page);
    const aside = Object.keys(stored).find(k => k.startsWith(LIST + '-unreadable-'));
    assert.equal(await status(page), `Listy światów nie dało się odczytać. Zachowano ją jako „${aside.slice(PREFIX.length)}”.`);
    assert.equal(stored[aside], '{"format":"stonefold-worlds","ver');
    assert.equal(await page.evaluate(() => worlds.length), 0);
    assert.equal(stored[PREFIX + 'world-a1.r0_0'], CELL);
    await page.close();
  });

  test('storage that refuses to be read: told, and this game is not saved over it', async () => {
    const page = await reopen(twoRegions, () => {
      Storage.prototype.getItem = () => { throw new DOMException('Access is denied for this document.', 'SecurityError'); };
    });
    await solo(page);
    assert.equal(await status(page), 'Nie udało się wczytać listy światów, więc ta gra nie będzie zapisywana (żeby jej nie nadpisać). Powód: Access is denied for this document.');
    await page.evaluate(() => { setBlock(9, 30, 9, 7); return saveWorld(); });
    await closeAsUser(page);
    assert.deepEqual(await storage(game.page), twoRegions);
  });

  test('a slot that cannot even be kept aside is never overwritten', async () => {
    const text = 'not a world';
    const page = await reopen({ [OLD_SLOT]: text }, () => {
      const set = Storage.prototype.setItem;
      Storage.prototype.setItem = function (k, v) {
        if (k.includes('-unreadable-')) throw new DOMException('The quota has been exceeded.', 'QuotaExceededError');
        return set.call(this, k, v);
      };
    });
    await solo(page);
    assert.match(await status(page), /^Zapisanego świata nie dało się odczytać ani odłożyć na bok, więc ta gra nie będzie zapisywana \(żeby go nie nadpisać\)\. Powód: .*quota/);
    await page.evaluate(() => { setBlock(9, 30, 9, 7); return saveWorld(); });
    await closeAsUser(page);
    assert.deepEqual(await storage(game.page), { [OLD_SLOT]: text });
  });
});

test('a failed save is reported, keeps the world, and the next save writes it', async () => {
  const page = await reopen({});
  await solo(page);
  await page.evaluate(() => {
    window.realSetItem = Storage.prototype.setItem;
    Storage.prototype.setItem = () => { throw new DOMException('The quota has been exceeded.', 'QuotaExceededError'); };
    setBlock(9, 30, 9, 7);
    return saveWorld();
  });
  assert.equal(await status(page), 'Nie udało się zapisać świata — kolejna próba za chwilę. Powód: The quota has been exceeded.');
  assert.deepEqual(await page.evaluate(() => [worldDirty, [...changedCells]]), [true, [['9,30,9', 7]]]);
  const slot = PREFIX + await page.evaluate(() => worldSlot);
  assert.deepEqual(Object.keys(await storage(page)).filter(k => k.startsWith(slot)), []);

  await page.evaluate(() => { Storage.prototype.setItem = realSetItem; return saveWorld(); });
  assert.equal(await status(page), SAVED);
  assert.deepEqual([...storedWorld(await storage(page)).cells], [['9,30,9', 7]]);
  await page.close();
});

describe('a big world, saved a little at a time', () => {
  const CELLS = 50000;
  // 50,000 cells in the air over the start area, where every one is a change.
  const build = () => {
    for (let x = 0; x < 50; x++) for (let z = 0; z < 50; z++) for (let y = 40; y < 60; y++) setBlock(x, y, z, 1 + (x + y + z) % 9);
  };
  // The stored records read back as "x,y,z" -> id, in the node process.
  const storedCells = slots => storedWorld(slots).cells;
  const pageCells = page => page.evaluate(() => [...changedCells]).then(entries => new Map(entries));
  const openBigWorld = async () => {
    const page = await reopen({});
    await solo(page);
    await page.evaluate(build);
    return page;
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
    assert.deepEqual(storedCells(await storage(page)), await pageCells(page));
    assert.equal((await pageCells(page)).get('0,40,0'), 8);
    await page.close();
  });

  // Frames so slow, or a world so big, that packing a little at a time would
  // take ever longer: after a while the rest is packed at once.
  test('a save whose packing gets no turns is still written, all of it', async () => {
    const page = await openBigWorld();
    await page.evaluate(stallTurns);
    const stored = await page.evaluate(() => {
      const written = saveWorld().then(() => ({ ...localStorage }));
      return Promise.race([written, new Promise(resolve => setTimeout(() => resolve(null), 15000))]);
    });
    assert.notEqual(stored, null, 'written');
    assert.deepEqual(storedCells(stored), await pageCells(page));
    await page.close();
  });

  // What the desktop program asks of the page before its window closes.
  test('saveBeforeClose settles once the whole world is in the slot: a save being packed and a change made meanwhile', async () => {
    const page = await openBigWorld();
    const stored = await page.evaluate(async () => {
      saveWorld();
      setBlock(0, 40, 0, 8);  // packed first, so changed after it was packed
      await saveBeforeClose();
      return { ...localStorage };
    });
    assert.deepEqual(storedCells(stored), await pageCells(page));
    assert.equal(storedCells(stored).get('0,40,0'), 8);
    await page.close();
  });

  // The page's own pagehide handler, called as closing the tab calls it (a
  // tab closed with a big write under way does not always hand its storage
  // on to the other tabs, here or without pacing).
  test('a page leaving while its save is being packed finishes it at once', async () => {
    const page = await openBigWorld();
    await page.evaluate(stallTurns);
    const stored = await page.evaluate(() => {
      saveWorld();
      const before = localStorage.getItem('stonefold-slot:' + worldSlot);
      dispatchEvent(new PageTransitionEvent('pagehide'));
      return new Promise(resolve => setTimeout(() => resolve([before, { ...localStorage }])));
    });
    assert.equal(stored[0], null, 'not written before');
    assert.deepEqual(storedCells(stored[1]), await pageCells(page));
    await page.close();
  });
});
