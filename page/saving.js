// Saving the world being played: what changed, when it is saved, region by
// region into the world store (worldstore.js), and opening it again.

import { fillIn } from './text.js';
import { CHD, CHW, columnGenerated, columnLayers, isBlockId, onBlockChange } from './world.js';
import { RECORD_BYTES } from './worldform.js';
import { worldSeed } from './terrain.js';
import { resetTerrain, switchTerrain } from './streaming.js';
import { worldStatus } from './status.js';
import { savesInUse } from './slots.js';
import { noTurns, runPaced } from './pacing.js';
import { changedRegions, clearChanges, codeOfRegion, noteChange, regionCode, regionCoords, regionRecords, rewriteRegionCells, takeStoredRegion } from './changes.js';
import { backupWorld, loadWorldData, regionWire, saveWorldData, toldFailure } from './worldstore.js';
import { takePicture } from './picture.js';
import { textsOf } from './strings.js';

const SAVE_DELAY_MS = 3000;    // quiet time after the last change before it is saved
const SAVE_MAX_WAIT_MS = 4000; // but a change never waits longer for its save, however busy the world
const SAVE_PACING_MS = 2000;   // packing a little at a time goes on no longer; the rest is packed at once
const SAVE_RETRY_MS = 10000;   // after a failed save

export const WORLD_TEXT = textsOf('world');

export let savingWorld = false;   // Solo or room host, with its world safely opened
export let worldId = null; // the world being played, in the store
let worldName = '';
export let worldDirty = false;    // changed since the last save that succeeded
let unsavedSince = 0;      // performance.now() of the first change no save has taken yet, or 0
export let saveInFlight = null;   // the save under way: a promise of its end
let nextSave = null;       // the save asked for meanwhile, to start right after it
let saveTimer = 0;
let savePacking = null;    // the save's paced packing (runPaced) while it runs
let picture = null;        // the view taken when the world was left, not saved yet
export let lastBackup = null;     // the backup made when the world was opened: a promise of its name

const dirtyRegions = new Set();   // region codes changed since their last save
const storedRegions = new Set();  // region codes the store holds for this world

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
  dirtyRegions.clear();
}

/* opening */

const REGION_BLOCKS = 32;
// What is wrong with a stored region's records, or null: a cell outside the
// region or of a block this page does not know.
function regionProblem(rx, rz, bytes) {
  const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  for (let at = 0; at < bytes.length; at += RECORD_BYTES) {
    const x = view.getInt32(at, true), z = view.getInt32(at + 8, true);
    if (Math.floor(x / REGION_BLOCKS) !== rx || Math.floor(z / REGION_BLOCKS) !== rz || !isBlockId(bytes[at + 12])) return true;
  }
  return false;
}

// Opens the world `entry` ({ id, name, seed }) for Solo and the room host:
// its seed's terrain, then every stored region over it, and a backup of it
// as it was, made off the page's turns. A world that cannot be read (damaged,
// locked, from a newer version) or holds a damaged region is told and played
// without saving, so no good copy is ever overwritten; so is a world while
// another copy of the program writes the saves.
export async function openWorld(entry) {
  switchWorld(entry.seed);
  worldId = entry.id;
  worldName = entry.name;
  storedRegions.clear();
  lastBackup = null;
  let opened;
  try {
    opened = await loadWorldData(worldId);
    const bad = opened.regions.find(([rx, rz, bytes]) => regionProblem(rx, rz, bytes));
    if (bad) return worldStatus(fillIn(WORLD_TEXT.regionBad, { region: bad[0] + ',' + bad[1] }));
    for (const [rx, rz, bytes] of opened.regions) {
      takeStoredRegion(rx, rz, bytes);
      storedRegions.add(codeOfRegion(rx, rz));
    }
    writeOpenedCells();
  } catch (e) {
    return worldStatus(WORLD_TEXT.unreadable + toldFailure(e));
  }
  dirtyRegions.clear();
  if (savesInUse()) return worldStatus(WORLD_TEXT.inUse);
  savingWorld = true;
  worldDirty = false;
  if (opened.regions.length > 0) {
    lastBackup = backupWorld(worldId, opened);
    lastBackup.catch(e => worldStatus(WORLD_TEXT.backupFailed + toldFailure(e)));
  }
}

// The columns already made get their opened cells now; the others when
// they are made (restoreChanges), so a large world costs no chunk and no
// mesh far from the player.
function writeOpenedCells() {
  const regions = new Set([...columnLayers.values()].map(({ cx, cz }) => regionCode(cx * CHW, cz * CHD)));
  for (const code of regions) rewriteRegionCells(code, columnGenerated);
}

/* saving */

function saveSoon(ms) {
  clearTimeout(saveTimer);
  saveTimer = setTimeout(saveWorld, ms);
}

// Saves what is unsaved; settles once that is in the store, or has failed.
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

// The changed regions, those emptied and the world's name, seed and picture
// in one save: it lands whole or not at all. A failed save (a full store
// above all) keeps its regions marked unsaved, keeps the game going and
// tries again later. Answers null once the save landed, or why it failed.
async function writeWorld() {
  const regions = [...dirtyRegions], taken = picture;
  dirtyRegions.clear();
  worldDirty = false;
  unsavedSince = 0;
  try {
    const { put, removed } = await packRegions(regions);
    const meta = { name: worldName, seed: worldSeed };
    if (taken) meta.picture = taken;
    await saveWorldData(worldId, put, removed, meta);
    for (const [rx, rz] of removed) storedRegions.delete(codeOfRegion(rx, rz));
    for (const [rx, rz] of put) storedRegions.add(codeOfRegion(rx, rz));
    if (picture === taken) picture = null;
  } catch (e) {
    for (const r of regions) dirtyRegions.add(r);
    worldDirty = true;
    // A full store is told as it is: its sentence says the game goes on.
    worldStatus(e?.code === 'full' ? toldFailure(e) : WORLD_TEXT.saveFailed + toldFailure(e));
    saveSoon(SAVE_RETRY_MS);
    return e;
  }
  worldStatus(WORLD_TEXT.saved);
  return null;
}

// The world being played is saved from now on as the world `entry`, which
// holds nothing yet: all of it is written there at once. Answers null once
// that landed; if it failed, why, and nothing more is saved there.
export async function saveWorldAs(entry) {
  while (saveInFlight) await saveInFlight;
  worldId = entry.id;
  worldName = entry.name;
  storedRegions.clear();
  for (const r of changedRegions()) dirtyRegions.add(r);
  worldDirty = savingWorld = true;
  const failure = await saveWorld();
  if (failure) {
    savingWorld = false;
    clearTimeout(saveTimer);
  }
  return failure;
}

// Each region's records are made ready for the store (base64 text for the
// desktop program's bridge, a copy for IndexedDB) a region at a time, so
// one turn of the page takes a region or two at most. A page that gets no
// turns (hidden or closing) does them all at once. So does one whose frames
// are so slow, or its world so big, that this has gone on for
// SAVE_PACING_MS: a save must land within seconds, even at the cost of a
// dropped frame. Answers the save's regions: put, [[rx, rz, wire form]],
// and removed, [[rx, rz]], those with no cell left that the store holds.
async function packRegions(regions) {
  const put = [], removed = [];
  savePacking = runPaced(packRegionsSteps(regions, put, removed));
  const hurry = setTimeout(savePacking.finish, SAVE_PACING_MS);
  if (noTurns()) savePacking.finish();
  try {
    await savePacking.done;
  } finally {
    clearTimeout(hurry);
    savePacking = null;
  }
  return { put, removed };
}

function* packRegionsSteps(regions, put, removed) {
  for (const code of regions) {
    const records = regionRecords(code);
    const [rx, rz] = regionCoords(code);
    if (!records) {
      if (storedRegions.has(code)) removed.push([rx, rz]);
      continue;
    }
    put.push([rx, rz, regionWire(records)]);
    yield;
  }
}

// Leaving the world (hidden, closed, or the desktop program's window
// closing): the view is kept as the world's picture, and what is unsaved is
// saved at once (in a browser the write is on its way before this returns).
export function leaveWorld() {
  if (savingWorld) {
    const taken = takePicture();
    if (taken) {
      picture = taken;
      worldDirty = true;
    }
  }
  return saveWorld();
}

addEventListener('visibilitychange', () => {
  if (document.visibilityState === 'hidden') leaveWorld();
});
// A tab being closed may be cut off while its picture is drawn (slowly, on
// a slow machine), so what is unsaved is sent on its way first, by a
// listener of its own: what a listener leaves pending (here, starting the
// save's transaction) is done before the next listener runs. The picture
// follows in a save of its own.
addEventListener('pagehide', () => saveWorld());
addEventListener('pagehide', () => leaveWorld());
