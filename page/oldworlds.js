// Worlds as earlier versions saved them, moved into the world store on the
// first start of this one: the list slot "worlds" with an index slot
// "world-ID" and a slot "world-ID.rX_Z" per region for each world, or the
// one slot "world" of versions before the list. The desktop program moves a
// world itself (sfWorldMigrate: written, read back and compared); in a
// browser the page writes it into IndexedDB, reads it back and compares it.
// A world's old slots are removed only once its new copy compared equal; a
// world that cannot be moved keeps its slots as they are, is named in the
// menu, and is tried again at the next start.

import { fillIn } from './text.js';
import { BLOCKS } from './world.js';
import { RECORD_BYTES, unpackWorld } from './worldform.js';
import { CLASSIC_SEED, SEED_MAX } from './terrain.js';
import { readSlot, removeSlot } from './slots.js';
import { isStorable } from './changes.js';
import { StoreError, deleteWorldData, loadWorldData, onDesktop, saveWorldData } from './worldstore.js';
import { textsOf } from './strings.js';

const LIST_SLOT = 'worlds';
const OLD_WORLD_SLOT = 'world';
export const OLD_WORLD_ID = 'world';   // the one world of the earliest versions, once moved
const LIST_FORMAT = 'stonefold-worlds', INDEX_FORMAT = 'stonefold-world-index';
const REGION_BLOCKS = 32, REGION_REACH = 2 ** 25;
const WORLD_ID = /^[0-9a-z]{1,32}$/;

export const OLD_TEXT = textsOf('old');

// Why a world cannot be moved: told() says it again in the language in force.
class MoveError extends Error {
  constructor(text, values = {}) {
    super(fillIn(OLD_TEXT[text], values));
    this.told = () => fillIn(OLD_TEXT[text], values);
  }
}

// A world not moved, { name, reason }, both read in the language in force
// each time: the world list writes its notes again when the language changes.
const failure = (nameOf, e) => ({ get name() { return nameOf(); }, get reason() { return e.told?.() ?? e.message; } });

const regionSlot = (slot, rx, rz) => `${slot}.r${rx}_${rz}`;
const parse = text => {
  try {
    return JSON.parse(text);
  } catch {
    return null;
  }
};
const isRegion = r => Array.isArray(r) && r.length === 2 && r.every(v => Number.isInteger(v) && v >= -REGION_REACH && v < REGION_REACH);

// The old list's worlds, [{ id, name, seed, played }], or null when there
// is no list; throws when the list cannot be read.
async function oldList() {
  const text = await readSlot(LIST_SLOT);
  if (text === null) return null;
  const list = parse(text);
  const readable = list?.format === LIST_FORMAT && list.version === 1 && Array.isArray(list.worlds)
    && list.worlds.every(w => typeof w?.id === 'string' && WORLD_ID.test(w.id) && typeof w.name === 'string'
      && Number.isInteger(w.seed) && w.seed >= 0 && w.seed <= SEED_MAX && Number.isFinite(w.played));
  if (!readable) throw new MoveError('unreadable');
  return list.worlds;
}

// Moves every world of earlier versions that the store does not hold yet
// (storedIds). Answers { moved: [{ id, name, seed, played }], failed:
// [{ name, reason }] }.
export async function moveOldWorlds(storedIds) {
  const moved = [], failed = [];
  let list;
  try {
    list = await oldList();
  } catch (e) {
    failed.push(failure(() => OLD_TEXT.listName, e));
    return { moved, failed };
  }
  const fromList = list !== null;
  if (!fromList) {
    // No list: the one world of the earliest versions, if there is one.
    if (await readSlot(OLD_WORLD_SLOT).catch(() => null) === null) return { moved, failed };
    list = [{ id: OLD_WORLD_ID, name: OLD_TEXT.oldWorldName, seed: CLASSIC_SEED, played: Date.now(), slot: OLD_WORLD_SLOT }];
  }
  for (const w of list) {
    const entry = { id: w.id, name: w.name, seed: w.seed, played: w.played };
    const slot = w.slot ?? 'world-' + w.id;
    try {
      if (!storedIds.has(w.id)) {
        await moveWorld(entry, slot);
        moved.push(entry);
      }
      await removeOldSlots(slot);
    } catch (e) {
      failed.push(failure(() => w.name, e));
    }
  }
  // The list goes once every world on it is moved.
  if (fromList && failed.length === 0) await removeSlot(LIST_SLOT).catch(() => {});
  return { moved, failed };
}

async function moveWorld(entry, slot) {
  if (onDesktop()) {
    const answer = await window.sfWorldMigrate({ ID: entry.id, Slot: slot, Name: entry.name, Seed: entry.seed, Blocks: BLOCKS.length });
    if (answer.ok !== 'true' && answer.code !== 'exists') throw new StoreError(answer.code, answer.err);
    await saveWorldData(entry.id, [], [], { name: entry.name, seed: entry.seed, played: entry.played });
    return;
  }
  const regions = await readOldRegions(slot);
  await saveWorldData(entry.id, regions, [], { name: entry.name, seed: entry.seed, played: entry.played });
  // A copy that does not compare equal goes again: the next start would
  // take it for the world moved and remove the old slots.
  try {
    const back = await loadWorldData(entry.id);
    const wrote = new Map(regions.map(([rx, rz, b]) => [rx + ',' + rz, b]));
    const same = back.regions.length === wrote.size && back.regions.every(([rx, rz, b]) => sameBytes(b, wrote.get(rx + ',' + rz)))
      && back.meta.name === entry.name && back.meta.seed === entry.seed;
    if (!same) throw new MoveError('readBack');
  } catch (e) {
    await deleteWorldData(entry.id).catch(() => {});
    throw e;
  }
}

const sameBytes = (a, b) => a !== undefined && b !== undefined && a.length === b.length && a.every((v, i) => v === b[i]);

// [[rx, rz, records]] of an old world: an index slot and its region slots,
// or a world in one slot, whose cells are sorted into regions (those beyond
// the stored reach left out, as earlier versions did when they played it).
async function readOldRegions(slot) {
  const text = await readSlot(slot);
  const stored = text === null ? null : parse(text);
  if (stored?.format !== INDEX_FORMAT) {
    const bytes = text === null ? null : unpackWorld(text);
    if (!bytes) throw new MoveError('unreadable');
    return intoRegions(bytes);
  }
  if (stored.version !== 1 || !Array.isArray(stored.regions) || !stored.regions.every(isRegion)) throw new MoveError('unreadable');
  const regions = [];
  for (const [rx, rz] of stored.regions) {
    const regionText = await readSlot(regionSlot(slot, rx, rz));
    if (regionText === null) throw new MoveError('missing', { r: rx + ',' + rz });
    const bytes = unpackWorld(regionText);
    if (!bytes || !inRegion(bytes, rx, rz)) throw new MoveError('unreadableRegion', { r: rx + ',' + rz });
    if (bytes.length > 0) regions.push([rx, rz, bytes]);
  }
  return regions;
}

function inRegion(bytes, rx, rz) {
  const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  for (let at = 0; at < bytes.length; at += RECORD_BYTES) {
    if (Math.floor(view.getInt32(at, true) / REGION_BLOCKS) !== rx || Math.floor(view.getInt32(at + 8, true) / REGION_BLOCKS) !== rz) return false;
  }
  return true;
}

function intoRegions(bytes) {
  const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength), parts = new Map();
  for (let at = 0; at < bytes.length; at += RECORD_BYTES) {
    const x = view.getInt32(at, true), y = view.getInt32(at + 4, true), z = view.getInt32(at + 8, true);
    if (!isStorable(x, y, z)) continue;
    const k = Math.floor(x / REGION_BLOCKS) + ',' + Math.floor(z / REGION_BLOCKS);
    let list = parts.get(k);
    if (!list) parts.set(k, list = []);
    list.push(at);
  }
  return [...parts].map(([k, offsets]) => {
    const out = new Uint8Array(offsets.length * RECORD_BYTES);
    offsets.forEach((at, i) => out.set(bytes.subarray(at, at + RECORD_BYTES), i * RECORD_BYTES));
    return [...k.split(',').map(Number), out];
  });
}

// The slots of a world moved: its regions first, its index (or single
// slot) last, so a removal cut short is finished at the next start.
async function removeOldSlots(slot) {
  const text = await readSlot(slot);
  if (text === null) return;
  const stored = parse(text);
  if (stored?.format === INDEX_FORMAT && Array.isArray(stored.regions)) {
    for (const r of stored.regions) if (isRegion(r)) await removeSlot(regionSlot(slot, r[0], r[1]));
  }
  await removeSlot(slot);
}
