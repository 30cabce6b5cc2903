// The world list in the start menu, by keyboard and mouse; seeds and their
// terrain; saves that write only the regions changed. (Worlds of earlier
// versions moving into the world database: world_store.test.mjs.)
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { seedOfText, setWorldSeed, terrainAt } from '../../page/terrain.js';
import { openGame } from './harness.mjs';
import { database, newTab, newWorld, reopen, solo, storedWhen, storeWorlds, until, watchDatabase } from './worlddb.mjs';

let game;
before(async () => { game = await openGame(); });
after(() => game?.close());

const shownWorlds = page => page.$$eval('#worldList li', items => items.map(li => [li.querySelector('.name').textContent, li.ariaSelected]));

describe('seeds', () => {
  // The typed text and the seed it gives: digits are the number, anything
  // else 32-bit FNV-1a of its UTF-8 bytes; white space around is ignored.
  const SEEDS = [
    ['1337', 1337], [' 42\t', 42], ['0', 0], ['007', 7], ['4294967295', 4294967295],
    ['4294967296', 2782066575], ['abc', 440920331], ['zażółć', 2680542409], ['-5', 416092279], ['', null], ['   ', null],
  ];
  test('a typed seed becomes a number', async () => {
    const got = SEEDS.map(([text]) => seedOfText(text));
    assert.deepEqual(got, SEEDS.map(([, seed]) => seed));
  });

  // Columns whose tops the classic terrain is known by.
  const CLASSIC_TOPS = [[0, 0, 23], [8, 8, 28], [-1, -1, 22], [19, 0, 32], [-180, 138, 3]];
  test('seed 0 is the classic terrain, to the column; other seeds differ but keep its height range', async () => {
    const got = (columns => {
      const columnTop = (x, z) => { let y = 64; while (y > 0 && terrainAt(x, y, z) === 0) y--; return y; };
      const tops = seed => {
        setWorldSeed(seed);
        const all = [];
        for (let x = -300; x < 300; x += 3) for (let z = -300; z < 300; z += 3) all.push(columnTop(x, z));
        return all;
      };
      const classic = tops(0), known = columns.map(([x, z]) => columnTop(x, z));
      const formula = [];
      for (let x = -300; x < 300; x += 3) for (let z = -300; z < 300; z += 3) formula.push(18 + Math.floor(10 * ((Math.sin(0.08 * x) + Math.cos(0.07 * z)) * 0.5 + Math.sin(0.05 * (x + z)) * 0.5)));
      const others = [1, 1337, 440920331, 4294967295].map(tops);
      setWorldSeed(0);
      return { same: classic.every((h, i) => h === formula[i]), known, others: others.map(t => [Math.min(...t), Math.max(...t), t.filter((h, i) => h !== classic[i]).length / t.length]) };
    })(CLASSIC_TOPS);
    assert.equal(got.same, true);
    assert.deepEqual(got.known, CLASSIC_TOPS.map(c => c[2]));
    for (const [low, high, differ] of got.others) {
      assert.ok(low >= 3 && high <= 32 && high - low >= 20, `tops ${low}..${high}`);
      assert.ok(differ > 0.8, `only ${differ} of the columns differ`);
    }
  });

  test('an empty seed field draws a seed at creation; the list shows it, and Solo plays its terrain', async () => {
    const page = await reopen(game);
    await newWorld(page, 'Losowy', '');
    await newWorld(page, 'Tekstowy', 'abc');
    const listed = await page.evaluate(() => worlds.map(w => [w.name, w.seed]));
    assert.equal(listed[0][1], 440920331);
    assert.ok(Number.isInteger(listed[1][1]) && listed[1][1] >= 0 && listed[1][1] <= 0xffffffff);
    assert.match(await page.textContent('#worldList li:first-child .about'), /^seed 440920331 · /);
    await solo(page);
    // The generated column is the seed's: its top block where its height function puts it.
    const got = await page.evaluate(() => {
      let top = 64;
      while (terrainAt(8, top, 8) === 0) top--;
      return [worldSeed, getBlock(8, top, 8), getBlock(8, top + 1, 8)];
    });
    assert.deepEqual(got, [440920331, 1, 0]);
    await page.close();
  });
});

describe('the world list', () => {
  test('made, chosen, renamed and deleted by keyboard alone, with the deletion asked in the menu', async () => {
    const page = await reopen(game);
    for (const name of ['Pierwszy', 'Drugi', 'Trzeci']) {
      await page.focus('#worldName');
      await page.keyboard.type(name);
      await page.keyboard.press('Tab');   // to the seed field
      await page.keyboard.press('Tab');   // to "Nowy świat"
      await page.keyboard.press('Enter');
    }
    assert.deepEqual(await shownWorlds(page), [['Trzeci', 'true'], ['Drugi', 'false'], ['Pierwszy', 'false']]);
    await page.focus('#worldList');
    await page.keyboard.press('ArrowDown');
    await page.keyboard.press('ArrowDown');
    await page.keyboard.press('ArrowDown');
    assert.equal(await page.evaluate(() => chosenWorld.name), 'Pierwszy', 'stops at the end');
    await page.keyboard.press('Home');
    await page.keyboard.press('ArrowDown');
    assert.equal(await page.evaluate(() => chosenWorld.name), 'Drugi');
    assert.deepEqual(await page.evaluate(() => [player.pos.z, keys.ArrowDown === true]), [8, false], 'the game did not take the arrows');

    // Renamed from the name field.
    await page.fill('#worldName', 'Drugi po zmianie');
    await page.click('#btnRenameWorld');
    assert.deepEqual((await shownWorlds(page))[1], ['Drugi po zmianie', 'true']);

    // Delete asks; Escape and "Nie" keep the world.
    await page.focus('#worldList');
    await page.keyboard.press('Delete');
    assert.equal(await page.textContent('#menuAskText'), 'Usunąć świat „Drugi po zmianie”? Tego nie da się cofnąć.');
    assert.equal(await page.evaluate(() => document.activeElement.id), 'btnAskNo');
    await page.keyboard.press('Escape');
    assert.equal(await page.isVisible('#menuAsk'), false);
    await page.keyboard.press('Delete');
    await page.keyboard.press('Enter');   // on "Nie"
    assert.equal((await shownWorlds(page)).length, 3);

    // Played in another tab, so it has regions stored, then deleted with "Tak".
    const played = await page.evaluate(() => chosenWorld.id);
    const other = await newTab(game);
    await other.locator('#worldList li', { hasText: 'Drugi po zmianie' }).click();
    await solo(other);
    await other.evaluate(() => {
      setBlock(9, 40, 9, 4);
      setBlock(100, 40, 9, 4);
      return saveWorld();
    });
    await other.close();
    assert.deepEqual((await database(page)).regions[played].sort(), ['0,0', '3,0']);
    await page.focus('#worldList');
    await page.keyboard.press('Delete');
    await page.keyboard.press('Shift+Tab');
    await page.keyboard.press('Enter');   // on "Tak"
    await until(page, () => worlds.length === 2 && document.getElementById('worldList').children.length === 2);
    assert.deepEqual((await shownWorlds(page)).map(([name]) => name), ['Trzeci', 'Pierwszy']);
    const stored = await storedWhen(page, stored => !(played in stored.worlds) && !(played in stored.regions));
    assert.deepEqual(Object.values(stored.worlds).map(w => w.name).sort(), ['Pierwszy', 'Trzeci']);
    await page.close();
  });

  test('Enter on the list plays the chosen world; with no world at all, Solo makes one from the fields', async () => {
    const page = await reopen(game);
    assert.equal(await page.evaluate(() => document.getElementById('worldList').children.length), 0);
    await page.fill('#seed', '77');
    await solo(page);
    const stored = await database(page);
    assert.deepEqual(Object.values(stored.worlds).map(w => [w.name, w.seed]), [['Świat 1', 77]]);
    await page.close();

    const again = await newTab(game);
    await again.focus('#worldList');
    await again.keyboard.press('Enter');
    await until(again, () => getComputedStyle(menu).display === 'none');
    assert.equal(await again.evaluate(() => worldSeed), 77);
    await again.close();
  });

  // Names of any length and characters: cut to 32 characters (whole code
  // points), shown as text.
  const NAMES = [
    ['<img src=x onerror="window.__ran=1">', '<img src=x onerror="window.__ran'],
    ['&amp; <b>gruby</b>', '&amp; <b>gruby</b>'],
    ['😀'.repeat(40), '😀'.repeat(32)],
    ['a'.repeat(10000), 'a'.repeat(32)],
    ['  odstępy  ', 'odstępy'],
  ];
  test('names are cut to 32 characters and shown as text, typed or read from storage', async () => {
    const page = await reopen(game);
    for (const [typed] of NAMES) await newWorld(page, typed, '1');
    const shown = (await shownWorlds(page)).map(([name]) => name).reverse();
    assert.deepEqual(shown, NAMES.map(([, name]) => name));
    assert.equal(await page.evaluate(() => document.querySelectorAll('#worldList img, #worldList b').length), 0);
    await page.close();

    await storeWorlds(game, { meta: Object.fromEntries(NAMES.map(([typed], i) => ['n' + i, { name: typed, seed: 1, played: 100 - i }])) });
    const again = await newTab(game);
    assert.deepEqual((await shownWorlds(again)).map(([name]) => name), NAMES.map(([typed]) => typed.length > 32 ? [...typed].slice(0, 32).join('') : typed));
    assert.equal(await again.evaluate(() => window.__ran), undefined);
    await again.close();
  });

  test('a wrong room code is told in the menu, with no browser dialog', async () => {
    const page = await reopen(game);
    await page.fill('#code', '12a4');
    await page.click('#btnJoin');
    assert.equal(await page.textContent('#menuMessage'), 'Podaj 4-cyfrowy kod!');
    assert.equal(await page.evaluate(() => getComputedStyle(menu).display), 'flex');
    await page.close();
  });

  test('the menu with a full list fits a 1280×720 window, its fields inside the panel', async () => {
    const page = await reopen(game);
    for (let i = 0; i < 12; i++) await newWorld(page, 'Świat z bardzo długą nazwą ' + i, String(i));
    const box = await page.evaluate(() => {
      const panel = menu.firstElementChild.getBoundingClientRect();
      const inside = [...menu.querySelectorAll('input, button, ul')].filter(e => e.checkVisibility()).map(e => e.getBoundingClientRect())
        .every(r => r.left >= panel.left && r.right <= panel.right && r.bottom <= panel.bottom);
      return { top: panel.top, bottom: panel.bottom, inside, scrolls: menu.firstElementChild.scrollHeight > menu.firstElementChild.clientHeight };
    });
    assert.deepEqual(box.inside && !box.scrolls && box.top >= 0 && box.bottom <= 720, true, JSON.stringify(box));
    await page.close();
  });
});

describe('saving region by region', () => {
  // Saves one after another: the cells each changes (x, z at height 40, to
  // planks or back to the block generated there) and the regions it writes
  // ("put") or removes ("delete"), W the world's id.
  const SAVES = [
    [[[1, 1], [70, 1], [-1, 200]], ['put W,-1,6', 'put W,0,0', 'put W,2,0']],
    [[[2, 2]], ['put W,0,0']],
    [[[71, 1], [2, 3]], ['put W,0,0', 'put W,2,0']],
    [[[-64, -64]], ['put W,-2,-2']],
    [[[-64, -64, 'generated']], ['delete W,-2,-2']],
  ];
  test('a save writes only the regions changed since the last one, and removes a region left with no change', async () => {
    const page = await reopen(game, { init: watchDatabase });
    await solo(page);
    const writes = await page.evaluate(async saves => {
      const written = [];
      for (const [edits] of saves) {
        const from = __idb.writes.length;
        for (const [x, z, to] of edits) setBlock(x, 40, z, to === 'generated' ? terrainAt(x, 40, z) : 4);
        await saveWorld();
        written.push(__idb.writes.slice(from).filter(([store]) => store === 'regions').map(([, op, key]) => `${op} ${key.join(',').replace(worldId, 'W')}`).sort());
      }
      return written;
    }, SAVES);
    assert.deepEqual(writes, SAVES.map(([, regions]) => regions));
    await page.close();
  });

  // Region codes are exact within 2^30 blocks of the origin on x and z.
  test('cells at the edges of the stored reach are saved in their own regions and open again; cells beyond it are played, not stored', async () => {
    const R = 2 ** 30, INT32_MAX = 2 ** 31 - 1;
    const stored = [[R - 1, 40, -R, 4], [-R, 41, R - 1, 5], [R - 33, 42, 0, 6]];
    const beyond = [[R, 40, 0, 7], [0, 40, -R - 1, 7], [INT32_MAX, 40, INT32_MAX, 7]];
    const asCells = cells => Object.fromEntries(cells.map(([x, y, z, id]) => [`${x},${y},${z}`, id]));
    const page = await reopen(game);
    await solo(page);
    const id = await page.evaluate(async cells => {
      for (const [x, y, z, id] of cells) setBlock(x, y, z, id);
      await saveWorld();
      return worldId;
    }, [...stored, ...beyond]);
    const edge = 2 ** 25;
    const saved = await database(page);
    assert.deepEqual(saved.regions[id].sort(), [`${-edge},${edge - 1}`, `${edge - 2},0`, `${edge - 1},${-edge}`].sort());
    assert.deepEqual(saved.cells[id], asCells(stored));
    await page.close();
    const again = await newTab(game);
    await solo(again);
    assert.deepEqual(await again.evaluate(() => Object.fromEntries(changedCells)), asCells(stored));
    assert.equal(await again.textContent('#worldStatus'), '', 'nothing told');
    await again.close();
  });
});
