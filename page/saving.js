// Saving the world being played: what changed, when it is saved, region by
// region, and opening it again.

import { fillIn, reasonOf } from './text.js';
import { CHD, CHW, columnGenerated, columnLayers, onBlockChange } from './world.js';
import { packCellsSteps, unpackWorld } from './worldform.js';
import { worldSeed } from './terrain.js';
import { resetTerrain, switchTerrain } from './streaming.js';
import { worldStatus } from './status.js';
import { readSlot, savesInUse, writeSlot } from './slots.js';
import { noTurns, runPaced } from './pacing.js';
import { REGION_SPAN, changedCells, clearChanges, codeOfRegion, noteChange, regionCells, regionCode, regionCoords, regionName, rewriteRegionCells, takeStoredCells } from './changes.js';
import { clearCellRecords, holdRecords, makeHeldRecords } from './cellrecords.js';

const SAVE_DELAY_MS = 3000;    // quiet time after the last change before it is saved
const SAVE_MAX_WAIT_MS = 4000; // but a change never waits longer for its save, however busy the world
const SAVE_PACING_MS = 2000;   // packing a little at a time goes on no longer; the rest is packed at once
const SAVE_RETRY_MS = 10000;   // after a failed save

export const INDEX_FORMAT = 'stonefold-world-index', INDEX_VERSION = 1;

export const WORLD_TEXT = {
  saved: 'Świat zapisany',
  saveFailed: 'Nie udało się zapisać świata — kolejna próba za chwilę. Powód: ',
  keptAside: 'Zapisanego świata nie dało się odczytać. Zachowano go jako „{slot}”, a gra zaczyna się w pustym świecie.',
  regionAside: 'Regionu {region} świata nie dało się odczytać. Zachowano go jako „{slot}”; reszta świata jest na miejscu.',
  indexAside: 'Spisu regionów świata nie dało się odczytać. Zachowano go jako „{slot}”; odnalezione regiony: {found}.',
  notKept: 'Zapisanego świata nie dało się odczytać ani odłożyć na bok, więc ta gra nie będzie zapisywana (żeby go nie nadpisać). Powód: ',
  unreadable: 'Nie udało się wczytać zapisanego świata, więc ta gra nie będzie zapisywana (żeby go nie nadpisać). Powód: ',
  inUse: 'Zapis wyłączony: gra jest już otwarta w innym oknie',
};

export let savingWorld = false;   // Solo or room host, with its slots safely opened
export let worldSlot = null;      // the index slot of the world being played
export let worldDirty = false;    // changed since the last save that succeeded
let unsavedSince = 0;      // performance.now() of the first change no save has taken yet, or 0
export let saveInFlight = null;   // the save under way: a promise of its end
let nextSave = null;       // the save asked for meanwhile, to start right after it
let saveTimer = 0;
let savePacking = null;    // the save's paced packing (runPaced) while it runs

const dirtyRegions = new Set();   // region codes changed since their last save
const storedRegions = new Set();  // region codes the index lists
let indexStale = false;           // regions were stored that the stored index does not list yet

export const regionSlotIn = (slot, code) => slot + '.r' + regionCoords(code).join('_');
const regionSlot = code => regionSlotIn(worldSlot, code);

// Every change to the world is saved, soon.
function markChanged(wx, wy, wz, id) {
  if (!noteChange(wx, wy, wz, id)) return;
  dirtyRegions.add(regionCode(wx, wz));
  worldDirty = true;
  if (savingWorld) saveAfterChange();
}
onBlockChange(markChanged);

// A save SAVE_DELAY_MS after the last change, so that a burst of edits is
// saved once; but in a busy world (a room whose players never pause that
// long) no later than SAVE_MAX_WAIT_MS after the first change not yet saved.
function saveAfterChange() {
  const now = performance.now();
  if (unsavedSince === 0) unsavedSince = now;
  saveSoon(Math.min(SAVE_DELAY_MS, unsavedSince + SAVE_MAX_WAIT_MS - now));
}

/* another world */

// The world of another seed starts from its own terrain: what was generated
// and changed for the one before goes. Answers whether the seed changed.
export function switchWorld(seed) {
  if (!switchTerrain(seed)) return false;
  forgetChanges();
  return true;
}

// The world of the seed in force, as generated, with no change: for tools
// that measure or test the world from a known start.
export function resetWorld() {
  resetTerrain();
  forgetChanges();
}

function forgetChanges() {
  clearChanges();
  clearCellRecords();
  dirtyRegions.clear();
}

/* opening */

// Opens the world whose index is the slot `slot` for Solo and the room host:
// its seed's terrain, then every stored region over it. A slot that cannot
// be read is kept aside under another name first and the rest opens; if even
// that fails, or storage itself refuses to be read, this game is not saved,
// so no slot is ever overwritten. While another copy of the program writes
// the slots, the world is played as that copy last saved it and never saved
// from here.
export async function openWorld(slot, seed) {
  switchWorld(seed);
  worldSlot = slot;
  storedRegions.clear();
  indexStale = false;
  const setAside = [];
  holdRecords();
  try {
    const opened = await readRegionList() && await readRegions([...storedRegions], setAside);
    writeOpenedCells();
    if (!opened) return;
  } catch (e) {
    return worldStatus(WORLD_TEXT.unreadable + reasonOf(e));
  } finally {
    makeHeldRecords();
  }
  dirtyRegions.clear();
  if (savesInUse()) return worldStatus(WORLD_TEXT.inUse);
  savingWorld = true;
  // What was set aside is written anew soon, from what opened.
  for (const r of setAside) dirtyRegions.add(r);
  worldDirty = indexStale || setAside.length > 0;
  if (worldDirty) saveAfterChange();
}

const indexText = () => JSON.stringify({ format: INDEX_FORMAT, version: INDEX_VERSION, seed: worldSeed, regions: [...storedRegions].map(regionCoords) });

// Region coordinates as stored: whole numbers within the reach of stored cells.
const isRegionCoord = v => Number.isInteger(v) && v >= -REGION_SPAN / 2 && v < REGION_SPAN / 2;

// The index's list of regions, or null when the text is not an index this
// page can read.
export function unpackIndex(text) {
  let stored;
  try {
    stored = JSON.parse(text);
  } catch {
    return null;
  }
  const readable = stored?.format === INDEX_FORMAT && stored.version === INDEX_VERSION && Array.isArray(stored.regions)
    && stored.regions.every(r => Array.isArray(r) && r.length === 2 && r.every(isRegionCoord));
  return readable ? stored.regions.map(([rx, rz]) => codeOfRegion(rx, rz)) : null;
}

// Fills storedRegions from the index slot. A missing index is a world not
// saved yet. A damaged one is kept aside and its regions are looked for
// around the spawn. Answers whether the world may go on opening.
async function readRegionList() {
  const text = await readSlot(worldSlot);
  if (text === null) return true;
  const regions = unpackIndex(text);
  if (regions) {
    for (const r of regions) storedRegions.add(r);
    return true;
  }
  const aside = await keepAside(worldSlot, text);
  if (aside === null) return false;
  for (const r of await findRegions()) storedRegions.add(r);
  indexStale = true;
  worldStatus(fillIn(WORLD_TEXT.indexAside, { slot: aside, found: storedRegions.size }));
  return true;
}

// Without an index, the regions that exist within FIND_RINGS regions of the
// spawn, where players build (16 rings: 1,024 blocks across).
const FIND_RINGS = 16;
async function findRegions() {
  const codes = [];
  for (let rx = -FIND_RINGS; rx < FIND_RINGS; rx++) for (let rz = -FIND_RINGS; rz < FIND_RINGS; rz++) codes.push(codeOfRegion(rx, rz));
  const texts = await Promise.all(codes.map(code => readSlot(regionSlot(code))));
  return codes.filter((_, i) => texts[i] !== null);
}

// Every region is asked for at once (the host answers them in turn), then
// each is applied as it stands; one that cannot be read is kept aside (and
// added to setAside) and the others open. Answers whether the world may go
// on opening.
async function readRegions(regions, setAside) {
  const texts = await Promise.all(regions.map(code => readSlot(regionSlot(code))));
  for (const [i, code] of regions.entries()) {
    const text = texts[i];
    if (text === null) continue;
    const bytes = unpackWorld(text);
    if (bytes) {
      takeStoredCells(bytes);
      continue;
    }
    const aside = await keepAside(regionSlot(code), text);
    if (aside === null) return false;
    setAside.push(code);
    worldStatus(fillIn(WORLD_TEXT.regionAside, { region: regionName(code), slot: aside }));
  }
  return true;
}

// The columns already made get their opened cells now; the others when
// they are made (restoreChanges), so a large world costs no chunk and no
// mesh far from the player.
function writeOpenedCells() {
  const regions = new Set([...columnLayers.values()].map(({ cx, cz }) => regionCode(cx * CHW, cz * CHD)));
  for (const code of regions) rewriteRegionCells(code, columnGenerated);
}

// Keeps the text of a slot that cannot be read under another name, and
// answers that name, or null (told) when it could not be kept.
export async function keepAside(slot, text) {
  const aside = slot + '-unreadable-' + Date.now();
  try {
    await writeSlot(aside, text);
  } catch (e) {
    worldStatus(WORLD_TEXT.notKept + reasonOf(e));
    return null;
  }
  return aside;
}

/* saving */

function saveSoon(ms) {
  clearTimeout(saveTimer);
  saveTimer = setTimeout(saveWorld, ms);
}

// Saves what is unsaved; settles once that is in the slots, or has failed.
// One save at a time: one asked for meanwhile starts right after the save
// under way, and every ask meanwhile shares it.
export function saveWorld() {
  clearTimeout(saveTimer);
  if (noTurns()) savePacking?.finish();
  if (!savingWorld || !worldDirty) return nextSave ?? saveInFlight ?? Promise.resolve();
  if (saveInFlight) return nextSave ??= saveInFlight.then(() => { nextSave = null; return saveWorld(); });
  saveInFlight = writeWorld().finally(() => { saveInFlight = null; });
  return saveInFlight;
}

// The changed regions first, then, if it lists fewer, the index: killed at
// any moment, the index lists only regions whose slots exist. A failed save
// keeps its regions marked unsaved and tries again later. Answers null once
// the save landed, or why it failed.
async function writeWorld() {
  const regions = [...dirtyRegions];
  dirtyRegions.clear();
  worldDirty = false;
  unsavedSince = 0;
  try {
    await writeRegions(regions);
    await writeIndex(regions);
  } catch (e) {
    for (const r of regions) dirtyRegions.add(r);
    worldDirty = true;
    worldStatus(WORLD_TEXT.saveFailed + reasonOf(e));
    saveSoon(SAVE_RETRY_MS);
    return e;
  }
  worldStatus(WORLD_TEXT.saved);
  return null;
}

async function writeIndex(regions) {
  for (const r of regions) {
    if (!storedRegions.has(r)) {
      storedRegions.add(r);
      indexStale = true;
    }
  }
  if (!indexStale) return;
  await writeSlot(worldSlot, indexText());
  indexStale = false;
}

// The world being played is saved from now on as the world whose index is
// `slot`, which holds nothing yet: all of it is written there at once.
// Answers null once that landed; if it failed, why, and nothing more is
// saved there.
export async function saveWorldAs(slot) {
  while (saveInFlight) await saveInFlight;
  worldSlot = slot;
  storedRegions.clear();
  for (const r of regionCells.keys()) dirtyRegions.add(r);
  worldDirty = savingWorld = true;
  const failure = await saveWorld();
  if (failure) {
    savingWorld = false;
    clearTimeout(saveTimer);
  }
  return failure;
}

// Each region's stored form is packed a little at a time and written as it
// is done, so one turn of the page writes a region or two at most (a write's
// own part on the page's thread grows with its slot). A page that gets no
// turns (hidden or closing) packs and writes them all at once. So does one
// whose frames are so slow, or its world so big, that packing has gone on
// for SAVE_PACING_MS: a save must land within seconds, even at the cost of a
// dropped frame.
async function writeRegions(regions) {
  const writes = [];
  savePacking = runPaced(writeRegionsSteps(regions, writes));
  const hurry = setTimeout(savePacking.finish, SAVE_PACING_MS);
  if (noTurns()) savePacking.finish();
  try {
    await savePacking.done;
  } finally {
    clearTimeout(hurry);
    savePacking = null;
  }
  const failed = (await Promise.allSettled(writes)).find(w => w.status === 'rejected');
  if (failed) throw failed.reason;
}

function* writeRegionsSteps(regions, writes) {
  for (const code of regions) {
    const cells = regionCells.get(code) ?? new Set();
    const text = yield* packCellsSteps(regionEntries(cells), cells.size);
    const write = writeSlot(regionSlot(code), text);
    // Looked at once the last region is written: until then a failure is
    // not one nobody handles.
    write.catch(() => {});
    writes.push(write);
    yield;
  }
}

function* regionEntries(cells) {
  for (const k of cells) yield [k, changedCells.get(k)];
}

// Hidden or closed, the page saves what is unsaved at once (in a browser the
// write is done before this returns).
addEventListener('visibilitychange', () => {
  if (document.visibilityState === 'hidden') saveWorld();
});
addEventListener('pagehide', () => saveWorld());
