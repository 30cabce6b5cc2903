// The player's worlds: the list of names and seeds in the slot `worlds`,
// most recently played first. Each world's slots are named from its id, never
// from its name: the index "world-ID" and its regions (see saving.js).

import { cutChars, fillIn, reasonOf } from './text.js';
import { RECORD_BYTES, packCellsSteps, unpackWorld } from './worldform.js';
import { CLASSIC_SEED, SEED_MAX, randomSeed, seedOfText } from './terrain.js';
import { worldStatus } from './status.js';
import { readSlot, removeSlot, savesInUse, writeSlot } from './slots.js';
import { isStorable, regionCode, regionCoords } from './changes.js';
import { INDEX_FORMAT, INDEX_VERSION, WORLD_TEXT, keepAside, openWorld, regionSlotIn, switchWorld, unpackIndex } from './saving.js';

const WORLDS_SLOT = 'worlds';
const OLD_WORLD_SLOT = 'world';   // the one world of earlier versions
const LIST_FORMAT = 'stonefold-worlds', LIST_VERSION = 1;
const WORLD_NAME_CHARS = 32;
const WORLD_ID = /^[0-9a-z]{1,32}$/;

const LIST_TEXT = {
  defaultName: 'Świat {n}',
  migratedName: 'Mój świat',
  listAside: 'Listy światów nie dało się odczytać. Zachowano ją jako „{slot}”.',
  listUnreadable: 'Nie udało się wczytać listy światów, więc ta gra nie będzie zapisywana (żeby jej nie nadpisać). Powód: ',
  migrationFailed: 'Nie udało się przenieść zapisanego świata na listę światów; zostaje, jak był, a ta gra nie będzie zapisywana. Powód: ',
  listNotSaved: 'Nie udało się zapisać listy światów. Powód: ',
  notWritable: 'lista światów nie jest zapisywana',
  removeFailed: 'Świat usunięto z listy, ale nie wszystkie jego pliki. Powód: ',
};

export let worlds = [];            // { id, name, seed, played } most recently played first
export let chosenWorld = null;     // the entry Solo and Host play
let listWritable = true;    // false when the list or the old world could not be read: nothing is saved over them
let listWrite = Promise.resolve();   // list writes, one after another

export const worldSlotOf = entry => 'world-' + entry.id;
const cutWorldName = name => cutChars(name, WORLD_NAME_CHARS);
const newWorldId = () => Date.now().toString(36) + randomSeed().toString(36);
export const newWorldEntry = (name, seed) => ({ id: newWorldId(), name: cutWorldName(name), seed, played: Date.now() });

const isWorldEntry = w => typeof w === 'object' && w !== null && typeof w.id === 'string' && WORLD_ID.test(w.id)
  && typeof w.name === 'string' && Number.isInteger(w.seed) && w.seed >= 0 && w.seed <= SEED_MAX && Number.isFinite(w.played);

// The list's entries, or null when the text is not a list this page can
// read. Names are cut as any typed name is.
function unpackList(text) {
  let stored;
  try {
    stored = JSON.parse(text);
  } catch {
    return null;
  }
  const readable = stored?.format === LIST_FORMAT && stored.version === LIST_VERSION && Array.isArray(stored.worlds) && stored.worlds.every(isWorldEntry);
  if (!readable) return null;
  return stored.worlds.map(w => ({ id: w.id, name: cutWorldName(w.name), seed: w.seed, played: w.played }));
}

const listText = () => JSON.stringify({ format: LIST_FORMAT, version: LIST_VERSION, worlds });

// Writes the list as it stands once the writes before it are done, and
// answers null then; a failure is told and answered. A list that could not
// be read is never written over.
function saveList() {
  if (!listWritable) return Promise.resolve(new Error(LIST_TEXT.notWritable));
  const text = listText();
  listWrite = listWrite.then(() => writeSlot(WORLDS_SLOT, text)).then(() => null, e => {
    worldStatus(LIST_TEXT.listNotSaved + reasonOf(e));
    return e;
  });
  return listWrite;
}

/* reading the list at load */

// The list from its slot; without one, the world of earlier versions moved
// onto it. A list that cannot be read is kept aside and the menu starts
// with none.
async function loadWorlds() {
  try {
    const text = await readSlot(WORLDS_SLOT);
    if (text === null) await migrateOldWorld();
    else worlds = unpackList(text) ?? await listKeptAside(text);
  } catch (e) {
    listWritable = false;
    return worldStatus(LIST_TEXT.listUnreadable + reasonOf(e));
  }
  worlds.sort((a, b) => b.played - a.played);
  chosenWorld = worlds[0] ?? null;
}

async function listKeptAside(text) {
  const aside = await keepAside(WORLDS_SLOT, text);
  if (aside === null) listWritable = false;
  else worldStatus(fillIn(LIST_TEXT.listAside, { slot: aside }));
  return [];
}

// The one world of earlier versions becomes the first world of the list, on
// the classic terrain, with every cell where it was. Its slot is left as it
// was; the list that names the new slots is written only once every one of
// them reads back exactly as written. An old slot that cannot be read is
// kept aside, as before.
async function migrateOldWorld() {
  const text = await readSlot(OLD_WORLD_SLOT);
  if (text === null) return;
  const bytes = unpackWorld(text);
  if (!bytes) return oldWorldKeptAside(text);
  const entry = newWorldEntry(LIST_TEXT.migratedName, CLASSIC_SEED);
  try {
    await writeAndCheck(migratedSlots(entry, bytes));
  } catch (e) {
    listWritable = false;
    return worldStatus(LIST_TEXT.migrationFailed + reasonOf(e));
  }
  worlds = [entry];
  await saveList();
}

async function oldWorldKeptAside(text) {
  const aside = await keepAside(OLD_WORLD_SLOT, text);
  if (aside === null) {
    listWritable = false;
    return;
  }
  worldStatus(fillIn(WORLD_TEXT.keptAside, { slot: aside }));
  // An empty list, so that the old slot is not kept aside again at every start.
  await saveList();
}

// The slots of a world holding the records `bytes`: slot id -> text, the
// regions first, the index last. Cells beyond the stored reach (2^30
// blocks out, where no player travels) are left out.
function migratedSlots(entry, bytes) {
  const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength), regions = new Map();
  for (let at = 0; at < bytes.length; at += RECORD_BYTES) {
    const x = view.getInt32(at, true), y = view.getInt32(at + 4, true), z = view.getInt32(at + 8, true);
    if (!isStorable(x, y, z)) continue;
    const code = regionCode(x, z);
    let cells = regions.get(code);
    if (!cells) regions.set(code, cells = new Map());
    cells.set(x + ',' + y + ',' + z, bytes[at + 12]);
  }
  const slot = worldSlotOf(entry), slots = new Map();
  for (const [code, cells] of regions) slots.set(regionSlotIn(slot, code), finishSteps(packCellsSteps(cells.entries(), cells.size)));
  const index = { format: INDEX_FORMAT, version: INDEX_VERSION, seed: entry.seed, regions: [...regions.keys()].map(regionCoords) };
  slots.set(slot, JSON.stringify(index));
  return slots;
}

function finishSteps(steps) {
  for (;;) {
    const step = steps.next();
    if (step.done) return step.value;
  }
}

async function writeAndCheck(slots) {
  for (const [id, text] of slots) await writeSlot(id, text);
  for (const [id, text] of slots) {
    if (await readSlot(id) !== text) throw new Error(`slot ${id} did not read back as written`);
  }
}

/* what the menu does with the list */

function defaultWorldName() {
  const taken = new Set(worlds.map(w => w.name));
  let n = worlds.length + 1;
  while (taken.has(fillIn(LIST_TEXT.defaultName, { n }))) n++;
  return fillIn(LIST_TEXT.defaultName, { n });
}

export const chooseWorld = entry => { chosenWorld = entry; };

// Puts the world first in the list and chooses it; answers as saveList.
export function addWorld(entry) {
  worlds = [entry, ...worlds.filter(w => w !== entry)];
  chosenWorld = entry;
  return saveList();
}

// A new world from a typed name and seed text, first in the list and chosen.
export function createWorld(name, seedText) {
  const entry = newWorldEntry(name.trim() || defaultWorldName(), seedOfText(seedText) ?? randomSeed());
  addWorld(entry);
  return entry;
}

export function renameWorld(entry, name) {
  entry.name = cutWorldName(name.trim());
  return saveList();
}

// Out of the list first, then its slots: a world whose removal is cut short
// leaves slots that no list names, never a list naming missing slots.
export async function deleteWorld(entry) {
  worlds = worlds.filter(w => w !== entry);
  if (chosenWorld === entry) chosenWorld = worlds[0] ?? null;
  if (await saveList() !== null) return;
  try {
    await removeWorldSlots(worldSlotOf(entry));
  } catch (e) {
    worldStatus(LIST_TEXT.removeFailed + reasonOf(e));
  }
}

async function removeWorldSlots(slot) {
  const text = await readSlot(slot);
  const regions = text === null ? [] : unpackIndex(text) ?? [];
  for (const code of regions) await removeSlot(regionSlotIn(slot, code));
  await removeSlot(slot);
}

// The chosen world, or one made from the menu's fields when there is none,
// marked as played now and opened.
// name and seedText: what the menu's fields hold.
export async function playChosenWorld(name, seedText) {
  const entry = chosenWorld ?? createWorld(name, seedText);
  if (!listWritable) return switchWorld(entry.seed);
  entry.played = Date.now();
  worlds = [entry, ...worlds.filter(w => w !== entry)];
  saveList();
  await openWorld(worldSlotOf(entry), entry.seed);
}

// Told from the start, before anything is built that would not be kept.
if (savesInUse()) worldStatus(WORLD_TEXT.inUse);
export const worldsReady = loadWorlds();
