// The world database of the page tests: tabs opened on an emptied browser
// storage, the database "stonefold" read and written from a page as the
// game keeps it (meta [id, field] -> value, regions [id, rx, rz] -> 13-byte
// records), and a watch on what a page asks of IndexedDB.
//
//   const page = await reopen(game);           // empty storage, menu up, list read
//   const tab = await newTab(game);            // another tab on what is stored now
//   const stored = await database(page);       // { worlds, cells, regions, types } or null
import { setTimeout as sleep } from 'node:timers/promises';

export const SAVED = 'Świat zapisany';

export const until = (page, fn, arg, timeout = 20000) => page.waitForFunction(fn, arg, { polling: 20, timeout });
export const status = page => page.evaluate(() => document.getElementById('worldStatus').textContent);

// A fresh tab on storage holding exactly the localStorage `slots` and no
// world database, its world list read; `init` runs in it before the page's
// own scripts. Tabs of the test before are closed.
export async function reopen(game, { slots = {}, init } = {}) {
  await emptyStorage(game, slots);
  return newTab(game, init);
}

export async function emptyStorage(game, slots = {}) {
  for (const p of game.context.pages().slice(1)) await p.close();
  await game.page.evaluate(async slots => {
    localStorage.clear();
    for (const [k, v] of Object.entries(slots)) localStorage.setItem(k, v);
    await new Promise((resolve, reject) => {
      const req = indexedDB.deleteDatabase('stonefold');
      req.onsuccess = resolve;
      req.onerror = () => reject(req.error);
      req.onblocked = () => reject(new Error('the world database is held open'));
    });
  }, slots);
}

// Another tab of the same browser profile, on what storage holds now.
export async function newTab(game, init) {
  const page = await game.context.newPage();
  if (init) await page.addInitScript(init);
  page.on('dialog', d => { throw new Error(`a browser dialog: ${d.message()}`); });
  await page.goto(game.url);
  await page.evaluate(() => worldsReady);
  return page;
}

// Solo from the menu; answers whether the world opened is being saved.
export async function solo(page) {
  await page.click('#btnSolo');
  await until(page, () => getComputedStyle(menu).display === 'none');
  return page.evaluate(() => savingWorld);
}

export async function newWorld(page, name, seed) {
  const count = await page.evaluate(() => worlds.length);
  await page.fill('#worldName', name);
  await page.fill('#seed', seed);
  await page.click('#btnNewWorld');
  await until(page, count => worlds.length === count + 1, count);
}

// What the world database holds, read in the page: each world's name, seed
// and picture (the times it was played and saved left out), its cells
// "x,y,z" -> block, its regions "rx,rz", and the type of every region
// value. null when there is no database: it is not made by reading.
export function readDatabase() {
  return new Promise((resolve, reject) => {
    const req = indexedDB.open('stonefold');
    let missing = false;
    req.onupgradeneeded = () => { missing = true; req.transaction.abort(); };
    req.onerror = () => (missing ? resolve(null) : reject(req.error));
    req.onsuccess = () => {
      const db = req.result, tx = db.transaction(['meta', 'regions'], 'readonly'), out = { worlds: {}, cells: {}, types: new Set(), regions: {} };
      const meta = tx.objectStore('meta');
      meta.getAllKeys().onsuccess = e => { out.metaKeys = e.target.result; };
      meta.getAll().onsuccess = e => { out.metaValues = e.target.result; };
      const regions = tx.objectStore('regions');
      regions.getAllKeys().onsuccess = e => { out.keys = e.target.result; };
      regions.getAll().onsuccess = e => { out.values = e.target.result; };
      tx.oncomplete = () => {
        db.close();
        out.metaKeys.forEach(([id, k], i) => { (out.worlds[id] ??= { name: null, seed: null, picture: null })[k] = out.metaValues[i]; });
        for (const w of Object.values(out.worlds)) { delete w.played; delete w.saved; }
        out.keys.forEach(([id, rx, rz], i) => {
          const bytes = out.values[i];
          out.types.add(Object.prototype.toString.call(bytes));
          (out.regions[id] ??= []).push(rx + ',' + rz);
          const cells = out.cells[id] ??= {};
          if (!ArrayBuffer.isView(bytes)) return;
          const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
          for (let at = 0; at + 13 <= bytes.length; at += 13) cells[`${view.getInt32(at, true)},${view.getInt32(at + 4, true)},${view.getInt32(at + 8, true)}`] = bytes[at + 12];
        });
        resolve({ worlds: out.worlds, cells: out.cells, types: [...out.types], regions: out.regions });
      };
    };
  });
}
export const database = page => page.evaluate(readDatabase);

// The database read from `page` until check(stored) holds; answers it.
export async function storedWhen(page, check, timeout = 20000) {
  const end = Date.now() + timeout;
  for (;;) {
    const stored = await database(page);
    if (stored && check(stored)) return stored;
    if (Date.now() > end) throw new Error(`the world database never held what was waited for: ${JSON.stringify(stored)}`);
    await sleep(100);
  }
}

// Writes worlds into the database from `page`, as the game lays them out:
// meta { id: { field: value } } and regions [[id, rx, rz, value]], a value
// given as an array of numbers stored as a Uint8Array of those bytes.
export function writeDatabase(page, { meta = {}, regions = [] }) {
  return page.evaluate(([meta, regions]) => new Promise((resolve, reject) => {
    const req = indexedDB.open('stonefold');
    req.onerror = () => reject(req.error);
    req.onsuccess = () => {
      const db = req.result, tx = db.transaction(['meta', 'regions'], 'readwrite');
      for (const [id, fields] of Object.entries(meta)) for (const [k, v] of Object.entries(fields)) tx.objectStore('meta').put(v, [id, k]);
      for (const [id, rx, rz, value] of regions) tx.objectStore('regions').put(Array.isArray(value) ? new Uint8Array(value) : value, [id, rx, rz]);
      tx.oncomplete = () => { db.close(); resolve(); };
      tx.onabort = () => reject(tx.error);
    };
  }), [meta, regions]);
}

// Emptied storage holding just `worlds` (as writeDatabase takes them),
// written after a tab of the game made the database; answers what the
// database holds then. The tab is closed: the next one opened reads them.
export async function storeWorlds(game, worlds) {
  await (await reopen(game)).close();
  await writeDatabase(game.page, worlds);
  return database(game.page);
}

// Records (x, y, z, block) as the bytes of 13-byte records, for writeDatabase.
export function recordBytes(cells) {
  const bytes = Buffer.alloc(13 * cells.length);
  cells.forEach(([x, y, z, id], i) => {
    bytes.writeInt32LE(x, 13 * i);
    bytes.writeInt32LE(y, 13 * i + 4);
    bytes.writeInt32LE(z, 13 * i + 8);
    bytes[13 * i + 12] = id;
  });
  return [...bytes];
}

// An init script: what the page asks of IndexedDB from its start, in
// window.__idb: how often it opened a database, its transactions
// ([mode, stores, time]) and its writes ([store, 'put' | 'delete', key,
// time]; a key range as 'range'), times by performance.now().
export function watchDatabase() {
  const log = window.__idb = { opens: 0, transactions: [], writes: [] };
  const wrap = (proto, name, note) => {
    const real = proto[name];
    proto[name] = function (...args) {
      note.apply(this, args);
      return real.apply(this, args);
    };
  };
  const keyOf = key => (key instanceof IDBKeyRange ? 'range' : key);
  wrap(IDBFactory.prototype, 'open', () => { log.opens++; });
  wrap(IDBDatabase.prototype, 'transaction', (stores, mode = 'readonly') => { log.transactions.push([mode, [stores].flat(), performance.now()]); });
  wrap(IDBObjectStore.prototype, 'put', function (value, key) { log.writes.push([this.name, 'put', keyOf(key), performance.now()]); });
  wrap(IDBObjectStore.prototype, 'delete', function (key) { log.writes.push([this.name, 'delete', keyOf(key), performance.now()]); });
}
