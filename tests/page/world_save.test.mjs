// The world's own slot in a browser (localStorage): what Solo builds is there
// again after the page is closed and opened anew, a slot that cannot be read
// is kept aside and never overwritten, and a failed save loses nothing.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { openGame } from './harness.mjs';

const SLOT = 'stonefold-slot:world';
const SAVED = 'Świat zapisany';

let game;
before(async () => { game = await openGame(); });
after(() => game?.close());

// A fresh tab of the same browser profile (same localStorage), menu up.
async function reopen(slots) {
  const page = await game.context.newPage();
  page.on('dialog', d => (page.answer ? d.accept() : d.dismiss()));
  await page.goto(game.url);
  await page.evaluate(slots => {
    localStorage.clear();
    for (const [k, v] of Object.entries(slots)) localStorage.setItem(k, v);
  }, slots ?? await game.page.evaluate(() => ({ ...localStorage })));
  return page;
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
// put back as it was generated (no change at all).
const EDITS = [[8, 20, 8, 8], [200, 5, 200, 4], [-20, 40, -33, 5]];
function edit(edits) {
  for (const [x, y, z, id] of edits) setBlock(x, y, z, id);
  const h = heightAt(3, 3);
  setBlock(3, h, 3, 0);
  setBlock(3, h, 3, 1);
}

describe('build, close, reopen', () => {
  test('edits are saved a few seconds after the last change and come back over the terrain', async () => {
    const first = await reopen({});
    await solo(first);
    await first.evaluate(edit, EDITS);
    assert.equal(await first.evaluate(() => changedCells.size), 3);
    await until(first, saved => document.getElementById('worldStatus').textContent === saved, SAVED);
    const stored = JSON.parse((await storage(first))[SLOT]);
    assert.deepEqual([stored.format, stored.version, stored.cells, stored.data.length], ['stonefold-world', 1, 3, 52]);
    await closeAsUser(first);

    const second = await reopen((await storage(game.page)));
    assert.equal(await second.evaluate(() => getBlock(8, 20, 8)), 3, 'generated stone before Solo');
    await solo(second);
    const got = await second.evaluate(() => {
      // The chunk of the cell high above ground did not exist before the load.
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
    const again = await reopen(await storage(game.page));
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
    }), SLOT);
    assert.ok(result.cells > 0, `nothing saved over ${result.edits} edits, 500 ms apart`);
    assert.ok(result.edits < 24, 'saved before the edits ended');
    await page.close();
  });

  test('a client (Join) neither loads nor saves', async () => {
    const world = JSON.stringify({ format: 'stonefold-world', version: 1, cells: 0, data: '' });
    const page = await reopen({ [SLOT]: world });
    await page.evaluate(() => { readSlot = () => { throw new Error('read by a client'); }; });
    await page.fill('#code', '1234');
    await page.click('#btnJoin');
    await page.evaluate(() => setBlock(9, 30, 9, 7, true));
    assert.equal(await page.evaluate(() => savingWorld), false);
    await page.evaluate(() => saveWorld());
    assert.equal((await storage(page))[SLOT], world);
    await page.close();
  });

  test('"Nowy świat" asks first; confirmed, the next Solo starts empty and replaces the slot', async () => {
    const page = await reopen({});
    await solo(page);
    await page.evaluate(() => { setBlock(9, 30, 9, 7); saveWorld(); });
    const saved = await storage(page);
    await page.close();

    for (const answer of [false, true]) {
      const next = await reopen(saved);
      next.answer = answer;
      const asked = next.waitForEvent('dialog');
      await next.click('#btnNewWorld');
      assert.equal((await asked).message(), 'Zacząć nowy świat? Zapisany świat zostanie zastąpiony pustym.');
      await solo(next);
      assert.equal(await next.evaluate(() => getBlock(9, 30, 9)), answer ? 0 : 7);
      const stored = JSON.parse((await storage(next))[SLOT]);
      assert.equal(stored.cells, answer ? 0 : 1);
      await next.close();
    }
  });
});

describe('slots that cannot be read', () => {
  const pack = records => Buffer.from(records).toString('base64');
  const unreadable = [
    ['damaged text', '{"format":"stonefold-world","version":1,"cel'],
    ['something else', '{"hello":"world"}'],
    ['a newer version', JSON.stringify({ format: 'stonefold-world', version: 2, cells: 0, data: '' })],
    ['records cut short', JSON.stringify({ format: 'stonefold-world', version: 1, cells: 2, data: pack(new Array(13).fill(0)) })],
    ['a block id outside the catalogue', JSON.stringify({ format: 'stonefold-world', version: 1, cells: 1, data: pack([...new Array(12).fill(0), 200]) })],
  ];
  for (const [what, text] of unreadable) {
    test(`${what}: kept aside, an empty world, the player told, later saves go to the slot`, async () => {
      const page = await reopen({ [SLOT]: text });
      await solo(page);
      const aside = Object.keys(await storage(page)).find(k => k.startsWith(SLOT + '-unreadable-'));
      assert.ok(aside, 'kept under another name');
      assert.equal(await status(page), `Zapisanego świata nie dało się odczytać. Zachowano go jako „${aside.slice('stonefold-slot:'.length)}”, a gra zaczyna się w pustym świecie.`);
      assert.equal(await page.evaluate(() => changedCells.size), 0);
      await page.evaluate(() => { setBlock(9, 30, 9, 7); saveWorld(); });
      const after = await storage(page);
      assert.equal(after[aside], text);
      assert.equal(JSON.parse(after[SLOT]).cells, 1);
      await page.close();
    });
  }

  test('storage that refuses to be read: told, and this game is not saved over it', async () => {
    const text = JSON.stringify({ format: 'stonefold-world', version: 1, cells: 0, data: '' });
    const page = await reopen({ [SLOT]: text });
    await page.evaluate(() => {
      Storage.prototype.getItem = () => { throw new DOMException('Access is denied for this document.', 'SecurityError'); };
    });
    await solo(page);
    assert.equal(await status(page), 'Nie udało się wczytać zapisanego świata, więc ta gra nie będzie zapisywana (żeby go nie nadpisać). Powód: Access is denied for this document.');
    await page.evaluate(() => { setBlock(9, 30, 9, 7); saveWorld(); });
    await closeAsUser(page);
    assert.deepEqual(await storage(game.page), { [SLOT]: text });
  });

  test('a slot that cannot even be kept aside is never overwritten', async () => {
    const text = 'not a world';
    const page = await reopen({ [SLOT]: text });
    await page.evaluate(() => {
      const set = Storage.prototype.setItem;
      Storage.prototype.setItem = function (k, v) {
        if (k.includes('-unreadable-')) throw new DOMException('The quota has been exceeded.', 'QuotaExceededError');
        return set.call(this, k, v);
      };
    });
    await solo(page);
    assert.match(await status(page), /^Zapisanego świata nie dało się odczytać ani odłożyć na bok, więc ta gra nie będzie zapisywana \(żeby go nie nadpisać\)\. Powód: .*quota/);
    await page.evaluate(() => { setBlock(9, 30, 9, 7); saveWorld(); });
    await closeAsUser(page);
    assert.deepEqual(await storage(game.page), { [SLOT]: text });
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
  assert.equal((await storage(page))[SLOT], undefined);

  await page.evaluate(() => { Storage.prototype.setItem = realSetItem; return saveWorld(); });
  assert.equal(await status(page), SAVED);
  assert.equal(JSON.parse((await storage(page))[SLOT]).cells, 1);
  await page.close();
});

describe('a big world, saved a little at a time', () => {
  const CELLS = 50000;
  // 50,000 cells in the air over the start area, where every one is a change.
  const build = () => {
    for (let x = 0; x < 50; x++) for (let z = 0; z < 50; z++) for (let y = 40; y < 60; y++) setBlock(x, y, z, 1 + (x + y + z) % 9);
  };
  // The stored records read back as "x,y,z" -> id, in the node process.
  const storedCells = text => {
    const stored = JSON.parse(text), bytes = Buffer.from(stored.data, 'base64'), cells = new Map();
    assert.equal(bytes.length, stored.cells * 13);
    for (let at = 0; at < bytes.length; at += 13) {
      cells.set(`${bytes.readInt32LE(at)},${bytes.readInt32LE(at + 4)},${bytes.readInt32LE(at + 8)}`, bytes[at + 12]);
    }
    return cells;
  };
  const pageCells = page => page.evaluate(() => [...changedCells]).then(entries => new Map(entries));
  const openBigWorld = async () => {
    const page = await reopen({});
    await solo(page);
    await page.evaluate(build);
    return page;
  };
  // In the page: paced work stands still, only work finished at once is done.
  const stallTurns = () => {
    const run = runTask;
    window.runTask = (task, until) => until === Infinity && run(task, until);
  };

  test('a cell changed after it was packed is saved right after, and what is stored is exactly the world', async () => {
    const page = await openBigWorld();
    const paced = await page.evaluate(() => {
      saveWorld();
      const paced = savePacking !== null;
      const [first] = changedCells.keys();
      setBlock(...first.split(',').map(Number), 8);
      return paced;
    });
    assert.equal(paced, true, 'the save goes on over later frames');
    await until(page, saved => worldStatusLine.textContent === saved && !saveInFlight && !worldDirty, SAVED);
    assert.deepEqual(storedCells((await storage(page))[SLOT]), await pageCells(page));
    assert.equal((await pageCells(page)).get('0,40,0'), 8);
    await page.close();
  });

  // Frames so slow, or a world so big, that packing a little at a time would
  // take ever longer: after a while the rest is packed at once.
  test('a save whose packing gets no turns is still written, all of it', async () => {
    const page = await openBigWorld();
    await page.evaluate(stallTurns);
    const stored = await page.evaluate(() => {
      const written = saveWorld().then(() => localStorage.getItem('stonefold-slot:world'));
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
      return localStorage.getItem('stonefold-slot:world');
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
      const before = localStorage.getItem('stonefold-slot:world');
      dispatchEvent(new PageTransitionEvent('pagehide'));
      return new Promise(resolve => setTimeout(() => resolve([before, localStorage.getItem('stonefold-slot:world')])));
    });
    assert.equal(stored[0], null, 'not written before');
    assert.deepEqual(storedCells(stored[1]), await pageCells(page));
    await page.close();
  });
});
