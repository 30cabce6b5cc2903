// The player's worlds, as the world store lists them (worldstore.js), most
// recently played first: each with its id, name, seed, when it was played
// and a picture of it. Worlds of earlier versions are moved into the store
// at the first start (oldworlds.js).

import { cutChars, fillIn } from './text.js';
import { BLOCKS } from './world.js';
import { SEED_MAX, randomSeed, seedOfText } from './terrain.js';
import { worldStatus } from './status.js';
import { savesInUse } from './slots.js';
import { WORLD_TEXT, openWorld, switchWorld } from './saving.js';
import { isPicture } from './picture.js';
import { moveOldWorlds } from './oldworlds.js';
import {
  askPersistence, deleteWorldData, exportWorld, importWorld, listBackups, listWorldData, restoreBackup, saveWorldData, toldFailure,
} from './worldstore.js';
import { onLanguage, textsOf } from './strings.js';

const WORLD_NAME_CHARS = 32;

export const LIST_TEXT = textsOf('list');

export let worlds = [];            // { id, name, seed, played, picture } most recently played first
export let chosenWorld = null;     // the entry Solo and Host play
export let worldNotes = [];        // what the world list tells: worlds that cannot be read or moved, storage not kept
let noteWriters = [];       // each writes one of worldNotes in the language in force
let listWritable = true;    // false when the store could not be listed: nothing is written over it

const cutWorldName = name => cutChars(name, WORLD_NAME_CHARS);
const newWorldId = () => Date.now().toString(36) + randomSeed().toString(36);
export const newWorldEntry = (name, seed) => ({ id: newWorldId(), name: cutWorldName(name), seed, played: Date.now(), picture: null });

function entryOf(id, meta) {
  const seed = Number.isInteger(meta.seed) && meta.seed >= 0 && meta.seed <= SEED_MAX ? meta.seed : 0;
  const played = Number.isFinite(meta.played) ? meta.played : Number.isFinite(meta.saved) ? meta.saved : 0;
  return { id, name: cutWorldName(String(meta.name ?? id)), seed, played, picture: isPicture(meta.picture) ? meta.picture : null };
}

// Writes meta values of a world; a failure is told and answered. A copy of
// the program that does not write the saves leaves them alone (its status
// line says so from the start).
async function saveMeta(entry, meta) {
  if (!listWritable) return new Error(LIST_TEXT.listUnreadable);
  if (savesInUse()) return new Error(WORLD_TEXT.inUse);
  try {
    await saveWorldData(entry.id, [], [], meta);
    return null;
  } catch (e) {
    worldStatus(LIST_TEXT.notSaved + toldFailure(e));
    return e;
  }
}

/* reading the list at load */

async function loadWorlds() {
  let listed;
  try {
    listed = await listWorldData();
  } catch (e) {
    listWritable = false;
    return worldStatus(LIST_TEXT.listUnreadable + toldFailure(e));
  }
  const notes = listed.unreadable.map(u => () => fillIn(LIST_TEXT.unreadableWorld, { id: u.id, err: u.err }));
  const ids = new Set([...listed.worlds.map(w => w.id), ...listed.unreadable.map(u => u.id)]);
  worlds = listed.worlds.map(w => entryOf(w.id, w.meta));
  if (!savesInUse()) {
    const { moved, failed } = await moveOldWorlds(ids);
    worlds.push(...moved.map(m => entryOf(m.id, m)));
    for (const f of failed) notes.push(() => fillIn(LIST_TEXT.notMoved, f));
  }
  if (await askPersistence() === false) notes.push(() => LIST_TEXT.notKept);
  noteWriters = notes;
  writeNotes();
  sortWorlds();
  chosenWorld = worlds[0] ?? null;
}

const sortWorlds = () => worlds.sort((a, b) => b.played - a.played);

// The notes in the language in force. The language's listeners are told in
// the order they came, and this module's comes before that of the menu that
// shows the notes (worldmenu.js imports it), so the menu shows them new.
function writeNotes() {
  worldNotes = noteWriters.map(write => write());
}
onLanguage(writeNotes);

/* what the menu does with the list */

function defaultWorldName() {
  const taken = new Set(worlds.map(w => w.name));
  let n = worlds.length + 1;
  while (taken.has(fillIn(LIST_TEXT.defaultName, { n }))) n++;
  return fillIn(LIST_TEXT.defaultName, { n });
}

export const chooseWorld = entry => { chosenWorld = entry; };

// Puts the world first in the list, chooses it and writes its name, seed
// and time into the store; answers null once written, or why not.
export function addWorld(entry) {
  worlds = [entry, ...worlds.filter(w => w !== entry)];
  chosenWorld = entry;
  return saveMeta(entry, { name: entry.name, seed: entry.seed, played: entry.played });
}

// A new world from a typed name and seed text, first in the list and chosen.
export function createWorld(name, seedText) {
  const entry = newWorldEntry(name.trim() || defaultWorldName(), seedOfText(seedText) ?? randomSeed());
  addWorld(entry);
  return entry;
}

export function renameWorld(entry, name) {
  entry.name = cutWorldName(name.trim());
  return saveMeta(entry, { name: entry.name });
}

// Out of the list, then out of the store; a world the store would not
// remove comes back to the list.
export async function deleteWorld(entry) {
  worlds = worlds.filter(w => w !== entry);
  if (chosenWorld === entry) chosenWorld = worlds[0] ?? null;
  try {
    await deleteWorldData(entry.id);
  } catch (e) {
    worlds.push(entry);
    sortWorlds();
    worldStatus(LIST_TEXT.removeFailed + toldFailure(e));
  }
}

// The chosen world, or one made from the menu's fields when there is none,
// marked as played now and opened.
// name and seedText: what the menu's fields hold.
export async function playChosenWorld(name, seedText) {
  const entry = chosenWorld ?? createWorld(name, seedText);
  if (!listWritable) return switchWorld(entry.seed);
  entry.played = Date.now();
  worlds = [entry, ...worlds.filter(w => w !== entry)];
  saveMeta(entry, { name: entry.name, seed: entry.seed, played: entry.played });
  await openWorld(entry);
}

/* export, import, backups */

// Answers false when the player cancelled the file dialog; throws a
// StoreError (toldFailure tells it).
export const exportChosen = entry => exportWorld(entry.id, entry.name);

// The file's bytes become a new world, first in the list and chosen; a
// refused file throws and changes nothing.
export async function importBytes(bytes) {
  const entry = newWorldEntry('', 0);
  const world = await importWorld(entry.id, bytes, BLOCKS.length, { played: entry.played });
  Object.assign(entry, { name: cutWorldName(world.name), seed: world.seed });
  worlds = [entry, ...worlds];
  chosenWorld = entry;
  return { entry, cells: world.cells };
}

export const backupsOf = entry => listBackups(entry.id);

// Backup names are times (UTC): YYYYMMDD-HHMMSS-mmm.
export function backupTime(name) {
  const m = /^(\d{4})(\d\d)(\d\d)-(\d\d)(\d\d)(\d\d)/.exec(name);
  return m ? Date.UTC(+m[1], m[2] - 1, +m[3], +m[4], +m[5], +m[6]) : NaN;
}

// The backup `name` of entry becomes a new world, first in the list and chosen.
export async function restoreAsNew(entry, name, when) {
  const restored = newWorldEntry(fillIn(LIST_TEXT.restoredName, { name: entry.name, when }), entry.seed);
  restored.picture = entry.picture;
  await restoreBackup(entry.id, name, restored.id, { name: restored.name, seed: restored.seed, played: restored.played });
  worlds = [restored, ...worlds];
  chosenWorld = restored;
  return restored;
}

// Told from the start, before anything is built that would not be kept.
if (savesInUse()) worldStatus(WORLD_TEXT.inUse);
export const worldsReady = loadWorlds();
