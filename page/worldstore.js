// Where worlds are kept: in the desktop program its world databases (the
// sfWorld* calls, answered off the window's thread), in a browser IndexedDB.
// A world is its meta (name, seed, played, picture...) and its regions, each
// region's changed cells as 13-byte records; a save writes the changed
// regions, the emptied ones and the meta in one transaction, so it lands
// whole or not at all.
//
// IndexedDB database "stonefold", object stores:
//   meta           [id, key] -> value: name, seed, played, saved, picture
//   regions        [id, rx, rz] -> Uint8Array of the region's records
//   backups        { id, name, meta, regions, bytes }, by [id, name]
//   backupRegions  [id, name, rx, rz] -> Uint8Array
// A world is there while it has meta. A backup's record is written last, so
// a backup cut short is never listed. A save's transaction is committed as
// soon as its writes are queued, so one made as the page goes away lands.

import { reasonOf } from './text.js';
import { base64ToBytes, bytesToBase64 } from './worldform.js';
import { decodeWorldFile, encodeWorldFile, FILE_EXTENSION } from './worldfile.js';
import { textsOf } from './strings.js';

const DB_NAME = 'stonefold', DB_VERSION = 1;
export const KEPT_BACKUPS = 3;
// Backups and restores in a browser copy this many bytes of regions per
// transaction, so no one step holds the page long.
const COPY_CHUNK_BYTES = 256 << 10;

export const onDesktop = () => typeof window.sfWorldSave === 'function';

// A store failure: code as the desktop program names it (full, locked,
// damaged, newer, missing, exists, in-use, invalid, io, cancelled).
export class StoreError extends Error {
  constructor(code, text) {
    super(text);
    this.code = code;
  }
}

export const STORE_TEXT = textsOf('store');

// A sentence for the player: what failed, and the technical reason.
export function toldFailure(e) {
  const told = STORE_TEXT[e?.code];
  if (e?.code === 'full') return told;
  return (told ?? STORE_TEXT.other) + STORE_TEXT.reason + reasonOf(e);
}

/* the desktop program's calls */

async function hostCall(name, args) {
  let answer;
  try {
    answer = await window[name](args);
  } catch (e) {
    throw new StoreError('invalid', String(e?.message ?? e));
  }
  if (answer?.ok !== 'true') throw new StoreError(answer?.code ?? 'io', answer?.err ?? name + ' failed');
  return answer;
}

const regionsOfHost = list => list.map(([rx, rz, text]) => [rx, rz, base64ToBytes(text)]);

/* IndexedDB */

let dbOpening = null;
function openDb() {
  dbOpening ??= new Promise((resolve, reject) => {
    const req = indexedDB.open(DB_NAME, DB_VERSION);
    req.onupgradeneeded = () => {
      const db = req.result;
      db.createObjectStore('meta');
      db.createObjectStore('regions');
      db.createObjectStore('backups', { keyPath: ['id', 'name'] });
      db.createObjectStore('backupRegions');
    };
    req.onsuccess = () => {
      const db = req.result;
      db.onversionchange = () => db.close();
      resolve(db);
    };
    req.onerror = () => reject(idbFailure(req.error));
    req.onblocked = () => reject(new StoreError('locked', 'the world database is held open by an older copy of the game'));
  }).catch(e => {
    dbOpening = null;
    throw e;
  });
  return dbOpening;
}

function idbFailure(e) {
  if (e instanceof StoreError) return e;
  const name = e?.name ?? '';
  if (name === 'QuotaExceededError') return new StoreError('full', e.message);
  if (name === 'VersionError') return new StoreError('newer', e.message);
  if (name === 'DataCloneError' || name === 'DataError') return new StoreError('invalid', e.message);
  return new StoreError('io', (name ? name + ': ' : '') + (e?.message ?? String(e)));
}

// Runs body(tx, out) in one transaction and answers out once it committed;
// a transaction that aborts (a full store above all) is a StoreError and
// changes nothing.
async function inTransaction(stores, mode, body) {
  const db = await openDb();
  return new Promise((resolve, reject) => {
    let tx;
    const out = {};
    try {
      tx = db.transaction(stores, mode, { durability: mode === 'readwrite' ? 'strict' : 'default' });
      body(tx, out);
    } catch (e) {
      tx?.abort?.();
      return reject(idbFailure(e));
    }
    tx.oncomplete = () => resolve(out);
    tx.onabort = () => reject(idbFailure(tx.error ?? new Error('the transaction was aborted')));
  });
}

const worldRange = id => IDBKeyRange.bound([id, -Infinity, -Infinity], [id, Infinity, Infinity]);
const metaRange = id => IDBKeyRange.bound([id, ''], [id, '\uffff']);
const backupRange = (id, name) => IDBKeyRange.bound([id, name, -Infinity, -Infinity], [id, name, Infinity, Infinity]);
const isRecords = v => v instanceof Uint8Array && v.length % 13 === 0;
const isMetaValue = v => typeof v === 'string' || Number.isSafeInteger(v);

// Regions and meta values in one transaction, committed at once; meta not
// named stays as it was.
function putWorld(tx, id, regions, removed, meta) {
  const store = tx.objectStore('regions'), metaStore = tx.objectStore('meta');
  for (const [rx, rz] of removed) store.delete([id, rx, rz]);
  for (const [rx, rz, cells] of regions) store.put(cells, [id, rx, rz]);
  for (const [k, v] of Object.entries({ ...meta, saved: Date.now() })) metaStore.put(v, [id, k]);
  tx.commit?.();
}

// { id: meta } from meta's keys and values.
function groupMeta(keys, values) {
  const worlds = new Map();
  keys.forEach(([id, k], i) => {
    if (!worlds.has(id)) worlds.set(id, {});
    worlds.get(id)[k] = values[i];
  });
  return worlds;
}

/* what the page does with worlds */

// One save: regions [[rx, rz, wire form]] (regionWire), removed [[rx, rz]],
// meta values to set.
export function saveWorldData(id, regions, removed, meta) {
  if (onDesktop()) return saveInPieces(id, regions, removed, meta);
  return inTransaction(['meta', 'regions'], 'readwrite', tx => putWorld(tx, id, regions, removed, meta));
}

// The part of a bridge call spent on the page's thread grows with its
// argument (about 2 ms for one region's 27 KB of text): a save of many
// regions goes over in pieces of about SAVE_PIECE_CHARS, which the program
// holds and writes, with the last piece, in one transaction.
const SAVE_PIECE_CHARS = 48 << 10;

async function saveInPieces(id, regions, removed, meta) {
  const pieces = [];
  let piece = [], chars = 0;
  for (const region of regions) {
    if (piece.length > 0 && chars + region[2].length > SAVE_PIECE_CHARS) {
      pieces.push(piece);
      piece = [];
      chars = 0;
    }
    piece.push(region);
    chars += region[2].length;
  }
  pieces.push(piece);
  const last = pieces.length - 1;
  for (let i = 0; i < last; i++) await hostCall('sfWorldSave', { ID: id, Regions: pieces[i], Piece: i, Pieces: pieces.length });
  return hostCall('sfWorldSave', { ID: id, Regions: pieces[last], Removed: removed, Meta: meta, Piece: last, Pieces: pieces.length });
}

// A region's records as a save hands them over, taken as they are now (the
// records change with the world while a save is packed): base64 text
// across the desktop program's bridge, a copy of the bytes in IndexedDB.
export const regionWire = bytes => (onDesktop() ? bytesToBase64(bytes) : bytes.slice());

// { meta, regions: [[rx, rz, records]] }; a world never saved has no regions.
// A region that is not whole records is a damaged world.
export async function loadWorldData(id) {
  if (onDesktop()) {
    try {
      const answer = await hostCall('sfWorldLoad', { ID: id });
      return { meta: answer.meta, regions: regionsOfHost(answer.regions) };
    } catch (e) {
      if (e.code === 'missing') return { meta: {}, regions: [] };
      throw e;
    }
  }
  const got = await inTransaction(['meta', 'regions'], 'readonly', (tx, out) => {
    tx.objectStore('meta').getAllKeys(metaRange(id)).onsuccess = e => { out.metaKeys = e.target.result; };
    tx.objectStore('meta').getAll(metaRange(id)).onsuccess = e => { out.metaValues = e.target.result; };
    const regions = tx.objectStore('regions');
    regions.getAllKeys(worldRange(id)).onsuccess = e => { out.keys = e.target.result; };
    regions.getAll(worldRange(id)).onsuccess = e => { out.values = e.target.result; };
  });
  const bad = got.values.findIndex(v => !isRecords(v));
  if (bad >= 0) throw new StoreError('damaged', `region ${got.keys[bad].slice(1).join(',')} of world ${id} is not whole cell records`);
  return { meta: groupMeta(got.metaKeys, got.metaValues).get(id) ?? {}, regions: got.keys.map((k, i) => [k[1], k[2], got.values[i]]) };
}

// Every world: { worlds: [{ id, meta }], unreadable: [{ id, err }] }.
export async function listWorldData() {
  if (onDesktop()) {
    const answer = await hostCall('sfWorldList', null);
    return { worlds: answer.worlds.map(w => ({ id: w.id, meta: w.meta })), unreadable: answer.unreadable };
  }
  const got = await inTransaction(['meta'], 'readonly', (tx, out) => {
    tx.objectStore('meta').getAllKeys().onsuccess = e => { out.keys = e.target.result; };
    tx.objectStore('meta').getAll().onsuccess = e => { out.values = e.target.result; };
  });
  const worlds = [], unreadable = [];
  for (const [id, meta] of groupMeta(got.keys, got.values)) {
    if (typeof meta.name === 'string' && Number.isInteger(meta.seed) && Object.values(meta).every(isMetaValue)) worlds.push({ id, meta });
    else unreadable.push({ id: String(id), err: 'its name or seed is damaged' });
  }
  return { worlds, unreadable };
}

export function deleteWorldData(id) {
  if (onDesktop()) return hostCall('sfWorldDelete', { ID: id, Backups: false });
  return inTransaction(['meta', 'regions'], 'readwrite', tx => {
    tx.objectStore('meta').delete(metaRange(id));
    tx.objectStore('regions').delete(worldRange(id));
  });
}

/* backups */

const stampOf = date => date.toISOString().replace(/[-:]/g, '').replace('T', '-').replace('.', '-').replace('Z', '');

// Writes [key, value] pairs a chunk of COPY_CHUNK_BYTES per transaction,
// then `last` in a transaction of its own.
async function putChunked(store, pairs, last) {
  let chunk = [], bytes = 0;
  const flush = async () => {
    const now = chunk;
    chunk = [];
    bytes = 0;
    await inTransaction([store], 'readwrite', tx => { for (const [k, v] of now) tx.objectStore(store).put(v, k); });
  };
  for (const pair of pairs) {
    chunk.push(pair);
    bytes += pair[1].length;
    if (bytes >= COPY_CHUNK_BYTES) await flush();
  }
  if (chunk.length) await flush();
  await last();
}

// A backup of the world as `opened` holds it (what loadWorldData answered
// when it was opened), the newest KEPT_BACKUPS kept. The desktop program
// copies its database itself.
export async function backupWorld(id, opened) {
  if (onDesktop()) return (await hostCall('sfWorldBackup', { ID: id })).backup;
  const name = stampOf(new Date());
  const bytes = opened.regions.reduce((n, r) => n + r[2].length, 0);
  await putChunked('backupRegions', opened.regions.map(([rx, rz, cells]) => [[id, name, rx, rz], cells]), () =>
    inTransaction(['backups'], 'readwrite', tx => tx.objectStore('backups').put({ id, name, meta: opened.meta, regions: opened.regions.length, bytes })));
  const older = (await listBackups(id)).slice(KEPT_BACKUPS);
  for (const b of older) {
    await inTransaction(['backups', 'backupRegions'], 'readwrite', tx => {
      tx.objectStore('backupRegions').delete(backupRange(id, b.name));
      tx.objectStore('backups').delete([id, b.name]);
    });
  }
  return name;
}

// The world's backups, [{ name, bytes }], the newest first.
export async function listBackups(id) {
  if (onDesktop()) return (await hostCall('sfWorldBackups', { ID: id })).backups;
  const got = await inTransaction(['backups'], 'readonly', (tx, out) => {
    tx.objectStore('backups').getAll(IDBKeyRange.bound([id, ''], [id, '\uffff'])).onsuccess = e => { out.list = e.target.result; };
  });
  return got.list.map(b => ({ name: b.name, bytes: b.bytes })).sort((a, b) => (a.name < b.name ? 1 : -1));
}

// The backup `name` of world id becomes the world newId, named meta.name.
export async function restoreBackup(id, name, newId, meta) {
  if (onDesktop()) {
    await hostCall('sfWorldRestore', { ID: id, Backup: name, NewID: newId });
    return hostCall('sfWorldSave', { ID: newId, Meta: meta });
  }
  const got = await inTransaction(['backups', 'backupRegions'], 'readonly', (tx, out) => {
    tx.objectStore('backups').get([id, name]).onsuccess = e => { out.record = e.target.result; };
    tx.objectStore('backupRegions').getAllKeys(backupRange(id, name)).onsuccess = e => { out.keys = e.target.result; };
    tx.objectStore('backupRegions').getAll(backupRange(id, name)).onsuccess = e => { out.values = e.target.result; };
  });
  if (!got.record) throw new StoreError('missing', `world ${id} has no backup ${name}`);
  const pairs = got.keys.map((k, i) => [[newId, k[2], k[3]], got.values[i]]);
  await putChunked('regions', pairs, () =>
    inTransaction(['meta', 'regions'], 'readwrite', tx => putWorld(tx, newId, [], [], { ...got.record.meta, ...meta })));
}

/* export and import */

// Exports the world to a file the player chooses (desktop) or a download
// (browser). Answers false when the player cancelled the dialog.
export async function exportWorld(id, name) {
  if (onDesktop()) {
    let chosen;
    try {
      chosen = await hostCall('sfWorldChooseExport', { Name: name });
    } catch (e) {
      if (e.code === 'cancelled') return false;
      throw e;
    }
    await hostCall('sfWorldExport', { ID: id, Path: chosen.path });
    return true;
  }
  const { meta, regions } = await loadWorldData(id);
  const bytes = encodeWorldFile({ name, seed: meta.seed ?? 0, regions });
  const link = document.createElement('a');
  link.href = URL.createObjectURL(new Blob([bytes], { type: 'application/octet-stream' }));
  link.download = (name.replace(/[\\/:*?"<>|\p{Cc}]/gu, '_').trim() || STORE_TEXT.fileName) + FILE_EXTENSION;
  document.body.append(link);
  link.click();
  link.remove();
  setTimeout(() => URL.revokeObjectURL(link.href), 60000);
  return true;
}

// Imports a file's bytes as the world newId: checked whole first (a refused
// file is a StoreError 'invalid' with the reason in the player's language),
// then written in one transaction. Answers the world's { name, seed,
// regions, cells }.
export async function importWorld(newId, bytes, blockCount, meta) {
  const world = decodeWorldFile(bytes, blockCount);
  if (world.error) throw new StoreError('invalid', world.error);
  if (onDesktop()) {
    await hostCall('sfWorldImport', { ID: newId, Data: bytesToBase64(bytes), Blocks: blockCount });
    await hostCall('sfWorldSave', { ID: newId, Meta: { ...meta, name: world.name, seed: world.seed } });
  } else {
    await inTransaction(['meta', 'regions'], 'readwrite', tx => putWorld(tx, newId, world.regions, [], { ...meta, name: world.name, seed: world.seed }));
  }
  return world;
}

/* the browser's promise to keep what is stored */

// true when the browser keeps the site's storage until the player clears
// it, false when it refused, null where there is no such question (the
// desktop program, or a browser without the API).
export async function askPersistence() {
  if (onDesktop() || !navigator.storage?.persist) return null;
  try {
    return (await navigator.storage.persisted()) || (await navigator.storage.persist());
  } catch {
    return false;
  }
}

// For migration and tests: the raw regions of IndexedDB's world id.
export { isRecords };
