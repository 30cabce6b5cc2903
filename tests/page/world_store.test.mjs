// Worlds in the browser's IndexedDB: saves as binary regions in one
// transaction (a full store: world_store_full.test.mjs), the
// worlds of the version before moved in, export and import of .stonefold
// files (a table of damaged and hostile ones), backups and pictures.
import assert from 'node:assert/strict';
import { mkdtempSync, readFileSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { after, before, describe, test } from 'node:test';
import { openGame } from './harness.mjs';
import { database, newTab, newWorld, reopen, solo, until, watchDatabase } from './worlddb.mjs';

const FIXTURE = JSON.parse(readFileSync(path.join(path.dirname(fileURLToPath(import.meta.url)), 'fixtures/old_slots.json'), 'utf8'));

let game;
before(async () => { game = await openGame(); });
after(() => game?.close());

const menuMessage = page => page.evaluate(() => document.getElementById('menuMessage').textContent);
const shownNames = page => page.$$eval('#worldList li .name', items => items.map(li => li.textContent));

describe('saving into IndexedDB', () => {
  test('a save is one transaction of binary regions, and the world opens again with its cells', async () => {
    const page = await reopen(game, { init: watchDatabase });
    await newWorld(page, 'Dom', '7');
    assert.equal(await solo(page), true);
    const edits = [[8, 20, 8, 8], [-20, 40, -33, 5], [200, 5, 200, 4], [31, 60, 32, 7]];
    const writes = await page.evaluate(async edits => {
      const readWrite = () => __idb.transactions.filter(([mode]) => mode === 'readwrite').length;
      await saveWorld();
      const before = readWrite();
      for (const [x, y, z, id] of edits) setBlock(x, y, z, id);
      await saveWorld();
      return readWrite() - before;
    }, edits);
    assert.equal(writes, 1, 'one read-write transaction for a save of four regions');
    const id = await page.evaluate(() => chosenWorld.id);
    const stored = await database(page);
    assert.deepEqual(stored.types, ['[object Uint8Array]']);
    assert.deepEqual(stored.regions[id].sort(), ['-1,-2', '0,0', '0,1', '6,6']);
    assert.deepEqual(stored.cells[id], Object.fromEntries(edits.map(([x, y, z, b]) => [`${x},${y},${z}`, b])));
    assert.deepEqual(stored.worlds[id].name, 'Dom');
    assert.equal(stored.worlds[id].seed, 7);
    assert.deepEqual(Object.keys(await page.evaluate(() => ({ ...localStorage }))).filter(k => k.includes('world')), [], 'no slot of the world in localStorage');

    // A cell put back as generated empties its region, which the next save removes.
    await page.evaluate(async () => { setBlock(200, 5, 200, terrainAt(200, 5, 200)); await saveWorld(); });
    assert.deepEqual((await database(page)).regions[id].sort(), ['-1,-2', '0,0', '0,1']);
    await page.close();

    const again = await newTab(game);
    assert.deepEqual(await shownNames(again), ['Dom']);
    await solo(again);
    const got = await again.evaluate(edits => edits.map(([x, y, z]) => { ensureAround(x, z); return getBlock(x, y, z); }), edits);
    assert.deepEqual(got, [8, 5, await again.evaluate(() => terrainAt(200, 5, 200)), 7]);
    await again.close();
  });

  test('the world list says whether the browser keeps its storage for good', async () => {
    const page = await reopen(game);
    const kept = await page.evaluate(() => navigator.storage.persisted());
    const notes = await page.evaluate(() => document.getElementById('worldNotes').textContent);
    if (kept) assert.doesNotMatch(notes, /trwałego/);
    else assert.match(notes, /Przeglądarka nie obiecała trwałego przechowania światów/);
    await page.close();
  });
});

describe('the worlds of the version before', () => {
  const slotsOf = fixture => Object.fromEntries(Object.entries(fixture).filter(([k]) => k.startsWith('stonefold-slot:')));
  const expected = FIXTURE.worlds.map(w => ({
    name: w.name, seed: Number(w.seed),
    cells: Object.fromEntries(w.cells.map(([x, y, z, b]) => [`${x},${y},${z}`, b])),
  }));

  test('the list and its region slots become IndexedDB worlds, cell for cell; the old slots go once compared', async () => {
    const slots = slotsOf(FIXTURE.list);
    const page = await reopen(game, { slots });
    const stored = await database(page);
    const byName = Object.fromEntries(Object.entries(stored.worlds).map(([id, w]) => [w.name, { ...w, id }]));
    for (const w of expected) {
      assert.ok(byName[w.name], `world ${w.name} moved`);
      assert.equal(byName[w.name].seed, w.seed);
      assert.deepEqual(stored.cells[byName[w.name].id], w.cells);
    }
    assert.deepEqual(Object.keys(await page.evaluate(() => ({ ...localStorage }))).filter(k => /^stonefold-slot:world/.test(k)), []);
    assert.deepEqual((await shownNames(page)).sort(), expected.map(w => w.name).sort());
    assert.equal(await page.evaluate(() => document.getElementById('worldNotes').textContent.includes('nie dało się przenieść')), false);
    // Played: the cells are there over the world's own terrain.
    await page.evaluate(name => { document.querySelectorAll('#worldList li')[worlds.findIndex(w => w.name === name)].click(); }, expected[0].name);
    await solo(page);
    const got = await page.evaluate(cells => Object.keys(cells).map(k => { const [x, y, z] = k.split(',').map(Number); ensureAround(x, z); return getBlock(x, y, z); }), expected[0].cells);
    assert.deepEqual(got, Object.values(expected[0].cells));
    await page.close();
  });

  test('the one slot "world" of the earliest versions becomes "Mój świat" on the classic terrain', async () => {
    const page = await reopen(game, { slots: { 'stonefold-slot:world': FIXTURE.single } });
    const stored = await database(page);
    assert.deepEqual(stored.worlds.world, { name: 'Mój świat', seed: 0, picture: null });
    assert.deepEqual(stored.cells.world, expected[0].cells);
    assert.equal(await page.evaluate(() => localStorage.getItem('stonefold-slot:world')), null);
    await page.close();
  });

  // Slot changes that make one world impossible to move; the other moves.
  const DAMAGES = [
    ['a region slot cut short', (slots, first) => { const k = Object.keys(slots).find(k => k.startsWith(first + '.r')); slots[k] = slots[k].slice(0, 40); }],
    ['a region slot missing', (slots, first) => { delete slots[Object.keys(slots).find(k => k.startsWith(first + '.r'))]; }],
    ['an index that is not JSON', (slots, first) => { slots[first] = '{"format":"stonefold-world-index",'; }],
  ];
  for (const [what, damage] of DAMAGES) {
    test(`${what}: that world is named in the menu and keeps every slot; the other is moved`, async () => {
      const slots = slotsOf(FIXTURE.list);
      const list = JSON.parse(slots['stonefold-slot:worlds']);
      const broken = list.worlds.find(w => w.name === expected[0].name);
      damage(slots, 'stonefold-slot:world-' + broken.id);
      const page = await reopen(game, { slots });
      const notes = await page.evaluate(() => document.getElementById('worldNotes').textContent);
      assert.match(notes, new RegExp(`Świata „${broken.name}” nie dało się przenieść`));
      const left = await page.evaluate(() => ({ ...localStorage }));
      for (const [k, v] of Object.entries(slots)) {
        if (k.includes(broken.id) || k === 'stonefold-slot:worlds') assert.equal(left[k], v, `${k} untouched`);
      }
      assert.deepEqual(await shownNames(page), [expected[1].name]);
      await page.close();
    });
  }

  // An init script: the database keeps other bytes than each region written.
  function changeRegionWrites() {
    const put = IDBObjectStore.prototype.put;
    IDBObjectStore.prototype.put = function (value, ...rest) {
      if (this.name === 'regions' && value instanceof Uint8Array) {
        value = value.slice();
        value[value.length - 1] ^= 1;
      }
      return put.call(this, value, ...rest);
    };
  }

  test('copies that do not read back as written are not kept: the worlds keep their slots, and the next start moves them', async () => {
    const slots = slotsOf(FIXTURE.list);
    const page = await reopen(game, { slots, init: changeRegionWrites });
    const notes = await page.evaluate(() => worldNotes.join('\n'));
    for (const w of expected) assert.match(notes, new RegExp(`Świata „${w.name}” nie dało się przenieść do nowego zapisu \\(nowa kopia nie odczytała się tak, jak ją zapisano\\)`));
    assert.deepEqual(await shownNames(page), []);
    assert.deepEqual(await page.evaluate(() => ({ ...localStorage })), slots);
    await page.close();

    const again = await newTab(game);
    const stored = await database(again);
    const byName = Object.fromEntries(Object.values(stored.worlds).map((w, i) => [w.name, stored.cells[Object.keys(stored.worlds)[i]]]));
    assert.deepEqual(byName, Object.fromEntries(expected.map(w => [w.name, w.cells])));
    assert.deepEqual(Object.keys(await again.evaluate(() => ({ ...localStorage }))).filter(k => k.startsWith('stonefold-slot:world')), []);
    await again.close();
  });
});

/* .stonefold files */

// A world file from its parts, as the format lays them out; `fix` may
// change the bytes before the checksum is added (checksum: false leaves it
// out, a number puts that one).
function worldFile({ name = 'Plik', seed = 5, regions = [], version = 1, nameLength, count, trailing = Buffer.alloc(0), checksum = true }) {
  const nameBytes = Buffer.from(name);
  const parts = [Buffer.from('STONEFLD'), u32(version), u32(nameLength ?? nameBytes.length), nameBytes, u32(seed), u32(count ?? regions.length)];
  for (const { rx, rz, cells, cellCount } of regions) {
    parts.push(i32(rx), i32(rz), u32(cellCount ?? cells.length));
    for (const [x, y, z, b] of cells) parts.push(i32(x), i32(y), i32(z), Buffer.from([b]));
  }
  parts.push(trailing);
  const body = Buffer.concat(parts);
  if (checksum === false) return body;
  return Buffer.concat([body, u32(typeof checksum === 'number' ? checksum : crc32(body))]);
}
// CRC-32 as zlib computes it, bit by bit (node:zlib has crc32 only from
// Node 20.15; Debian 12 ships Node 18).
function crc32(bytes) {
  let c = ~0;
  for (const byte of bytes) {
    c ^= byte;
    for (let k = 0; k < 8; k++) c = (c >>> 1) ^ (0xedb88320 & -(c & 1));
  }
  return ~c >>> 0;
}
function u32(v) { const b = Buffer.alloc(4); b.writeUInt32LE(v >>> 0); return b; }
function i32(v) { const b = Buffer.alloc(4); b.writeInt32LE(v); return b; }

const GOOD_REGIONS = [{ rx: -1, rz: 0, cells: [[-5, 30, 4, 3]] }, { rx: 0, rz: 0, cells: [[1, 60, 1, 8], [2, 61, 2, 9]] }];

describe('import and export', () => {
  async function importFile(page, name, buffer) {
    const before = await page.evaluate(() => document.getElementById('menuMessage').textContent);
    // Files above playwright's limit for a buffer go as a file on disk.
    if (buffer === 'oversized') {
      const file = path.join(mkdtempSync(path.join(tmpdir(), 'sf-import-')), name);
      writeFileSync(file, Buffer.alloc((64 << 20) + 1));
      await page.setInputFiles('#importFile', file);
    } else await page.setInputFiles('#importFile', { name, mimeType: 'application/octet-stream', buffer });
    await until(page, before => { const t = document.getElementById('menuMessage').textContent; return t !== before && !t.startsWith('Importowanie'); }, before);
    return menuMessage(page);
  }

  // Each file and the words its refusal must hold.
  const REFUSED = [
    ['not a world file', Buffer.from('{"format":"stonefold-world"}'), /to nie jest plik świata Stonefold/],
    ['an empty file', Buffer.alloc(0), /to nie jest plik świata Stonefold/],
    ['cut short', worldFile({ regions: GOOD_REGIONS }).subarray(0, 60), /ucięty albo uszkodzony/],
    ['only the magic', Buffer.from('STONEFLD'), /ucięty albo uszkodzony/],
    ['one byte changed', (() => { const b = worldFile({ regions: GOOD_REGIONS }); b[40] ^= 1; return b; })(), /suma kontrolna/],
    ['a newer format', worldFile({ version: 2, regions: GOOD_REGIONS }), /w wersji 2/],
    ['a name of 4 GB', worldFile({ nameLength: 0xffffffff }), /nazwa świata w pliku jest za długa/],
    ['a name that is not UTF-8', (() => {
      const body = worldFile({ name: 'x', regions: GOOD_REGIONS, checksum: false });
      body[16] = 0xff;   // the name's byte
      return Buffer.concat([body, u32(crc32(body))]);
    })(), /nie jest tekstem UTF-8/],
    ['a huge region count', worldFile({ count: 0xfffffff0, regions: GOOD_REGIONS }), /regionów, więcej niż mieści/],
    ['a huge cell count', worldFile({ regions: [{ rx: 0, rz: 0, cells: [[1, 1, 1, 1]], cellCount: 0x7fffffff }] }), /komórek, więcej niż mieści plik/],
    ['regions out of order', worldFile({ regions: [...GOOD_REGIONS].reverse() }), /region -1,0 jest powtórzony albo nie na swoim miejscu/],
    ['a region repeated', worldFile({ regions: [GOOD_REGIONS[1], GOOD_REGIONS[1]] }), /powtórzony/],
    ['a region beyond the stored reach', worldFile({ regions: [{ rx: 2 ** 25, rz: 0, cells: [] }] }), /poza zasięgiem zapisu/],
    ['a cell outside its region', worldFile({ regions: [{ rx: 0, rz: 0, cells: [[32, 5, 0, 1]] }] }), /leży poza swoim regionem/],
    ['a cell of a block that does not exist', worldFile({ regions: [{ rx: 0, rz: 0, cells: [[3, 5, 0, 200]] }] }), /blok 200, którego nie ma w grze/],
    ['bytes after the last region', worldFile({ regions: GOOD_REGIONS, trailing: Buffer.from([1, 2, 3]) }), /po ostatnim regionie/],
    ['larger than 64 MB', 'oversized', /za duży/],
  ];

  test('damaged, cut, oversized and hostile files are refused with the reason, and the list stays as it was', async () => {
    const page = await reopen(game);
    await newWorld(page, 'Stały', '1');
    const before = { names: await shownNames(page), stored: await database(page) };
    for (const [what, bytes, reason] of REFUSED) {
      const told = await importFile(page, `${what}.stonefold`, bytes);
      assert.match(told, /^Nie zaimportowano pliku „/, what);
      assert.match(told, reason, what);
      assert.match(told, /Lista światów się nie zmieniła\.$/, what);
      assert.deepEqual(await shownNames(page), before.names, what);
    }
    assert.deepEqual(await database(page), before.stored);
    await page.close();
  });

  test('a good file becomes a new world of the list, named and seeded by it, every cell in place', async () => {
    const page = await reopen(game);
    const told = await importFile(page, 'zamek.stonefold', worldFile({ name: 'Zamek „Ż”', seed: 4294967295, regions: GOOD_REGIONS }));
    assert.equal(told, 'Zaimportowano świat „Zamek „Ż”” (3 zmienionych bloków).');
    assert.deepEqual(await shownNames(page), ['Zamek „Ż”']);
    const id = await page.evaluate(() => chosenWorld.id);
    const stored = await database(page);
    assert.deepEqual(stored.worlds[id], { name: 'Zamek „Ż”', seed: 4294967295, picture: null });
    assert.deepEqual(stored.cells[id], { '-5,30,4': 3, '1,60,1': 8, '2,61,2': 9 });
    await page.close();
  });

  test('export then import: the file is the documented format, and the imported world equals the exported one', async () => {
    const page = await reopen(game);
    await newWorld(page, 'Wieża', '99');
    await solo(page);
    const cells = await page.evaluate(async () => {
      for (let i = 0; i < 3000; i++) setBlock(-300 + (i % 120) * 5, 50 + (i % 7), -200 + Math.floor(i / 120) * 13, 1 + (i % 9));
      await saveWorld();
      return Object.fromEntries(changedCells);
    });
    await page.close();
    const menuPage = await newTab(game);
    const [download] = await Promise.all([menuPage.waitForEvent('download'), menuPage.click('#btnExportWorld')]);
    assert.equal(download.suggestedFilename(), 'Wieża.stonefold');
    const bytes = readFileSync(await download.path());
    assert.equal(bytes.subarray(0, 8).toString(), 'STONEFLD');
    assert.equal(bytes.readUInt32LE(bytes.length - 4), crc32(bytes.subarray(0, -4)));
    assert.equal(bytes.length, 8 + 4 + 4 + Buffer.byteLength('Wieża') + 4 + 4 + 12 * new Set(Object.keys(cells).map(k => { const [x, , z] = k.split(',').map(Number); return Math.floor(x / 32) + ',' + Math.floor(z / 32); })).size + 13 * Object.keys(cells).length + 4);
    const told = await importFile(menuPage, 'Wieża.stonefold', bytes);
    assert.match(told, /^Zaimportowano świat „Wieża”/);
    const stored = await database(menuPage);
    const ids = Object.keys(stored.worlds);
    assert.equal(ids.length, 2);
    assert.deepEqual(stored.cells[ids[0]], stored.cells[ids[1]]);
    assert.deepEqual(stored.cells[ids[0]], cells);
    assert.deepEqual(Object.values(stored.worlds).map(w => w.seed), [99, 99]);
    await menuPage.close();
  });
});

describe('backups and pictures', () => {
  test('each opening keeps a backup of the world as it was, the last 3; one restores as a new world', async () => {
    const page = await reopen(game);
    await newWorld(page, 'Kopia', '11');
    await page.close();
    // Four openings, each adding a cell: the backups hold 1, 2 and 3 cells.
    for (let n = 0; n < 5; n++) {
      const tab = await newTab(game);
      await solo(tab);
      await tab.evaluate(async n => { await lastBackup; setBlock(n, 70, 0, 4); await saveWorld(); }, n);
      await new Promise(r => setTimeout(r, 5));
      await tab.close();
    }
    const tab = await newTab(game);
    await until(tab, () => document.querySelector('#backupList option')?.value);
    const backups = await tab.evaluate(() => [...document.querySelectorAll('#backupList option')].map(o => o.value));
    assert.equal(backups.length, 3);
    assert.deepEqual([...backups].sort().reverse(), backups, 'newest first');
    // The oldest kept backup is the world as the third opening found it: 2 cells.
    await tab.selectOption('#backupList', backups[2]);
    await tab.click('#btnRestoreBackup');
    await until(tab, () => document.getElementById('menuMessage').textContent.startsWith('Kopię przywrócono'));
    const restored = await tab.evaluate(() => chosenWorld);
    assert.match(restored.name, /^Kopia \(kopia z /);
    const stored = await database(tab);
    assert.deepEqual(stored.cells[restored.id], { '0,70,0': 4, '1,70,0': 4 });
    assert.equal(Object.keys(stored.cells).length, 2, 'the world itself is untouched');
    assert.equal(Object.keys(stored.cells[worldsOther(stored, restored.id)]).length, 5);
    await tab.close();
  });
  const worldsOther = (stored, id) => Object.keys(stored.worlds).find(k => k !== id);

  test('the world list shows each world as it looked when it was last left', async () => {
    const page = await reopen(game);
    await newWorld(page, 'Widok', '5');
    await solo(page);
    // Left as a closing tab leaves it (its pagehide), the save it makes
    // waited for: the real close's timing is the browser's own.
    await page.evaluate(async () => {
      setBlock(1, 60, 1, 4);
      dispatchEvent(new PageTransitionEvent('pagehide'));
      while (saveInFlight) await saveInFlight;
    });
    await page.close();
    const again = await newTab(game);
    const src = await again.$eval('#worldList li img', img => img.src);
    assert.match(src, /^data:image\/jpeg;base64,/);
    const size = await again.$eval('#worldList li img', async img => { await img.decode(); return [img.naturalWidth, img.naturalHeight]; });
    assert.deepEqual(size, [160, 90]);
    await again.close();
  });
});
