// Saving the world being played: what changed, when it is saved, region by
// region, and opening it again.

// Every cell that differs from generated terrain, by "x,y,z" -> block id. The
// terrain itself is never stored: it is generated again from the seed.
const changedCells = new Map();

const SAVE_DELAY_MS = 3000;    // quiet time after the last change before it is saved
const SAVE_MAX_WAIT_MS = 4000; // but a change never waits longer for its save, however busy the world
const SAVE_PACING_MS = 2000;   // packing a little at a time goes on no longer; the rest is packed at once
const SAVE_RETRY_MS = 10000;   // after a failed save

// A world is stored as an index slot (its seed and the regions it has) and
// one slot per region: REGION_CHUNKS × REGION_CHUNKS chunk columns, that is
// 32 × 32 blocks at every height. Small regions keep each write small: the
// part of a write spent on the page's thread grows with its slot (about
// 1 ms for 27 KB, 3 ms for 108 KB in the desktop program). A save writes
// only the regions changed since the last one, each slot whole, so a region
// always holds its last completed save. Regions are known by a number code,
// rx and rz each offset by half of REGION_SPAN, which must stay a safe
// integer: so cells are stored within STORED_REACH blocks of the origin on
// x and z, far beyond where anyone travels; farther out they are played but
// not stored.
const REGION_CHUNKS = 2;
const REGION_BLOCKS = REGION_CHUNKS * CHW;
const REGION_SPAN = 2 ** 26;
const STORED_REACH = REGION_SPAN / 2 * REGION_BLOCKS;   // 2^30 blocks
const isStoredReach = v => Number.isInteger(v) && v >= -STORED_REACH && v < STORED_REACH;
const isStorable = (wx, wy, wz) => isStoredReach(wx) && isInt32(wy) && isStoredReach(wz);
const INDEX_FORMAT = 'stonefold-world-index', INDEX_VERSION = 1;

const regionCode = (wx, wz) => (Math.floor(wx / REGION_BLOCKS) + REGION_SPAN / 2) * REGION_SPAN + Math.floor(wz / REGION_BLOCKS) + REGION_SPAN / 2;
const regionCoords = code => [Math.floor(code / REGION_SPAN) - REGION_SPAN / 2, code % REGION_SPAN - REGION_SPAN / 2];
const codeOfRegion = (rx, rz) => (rx + REGION_SPAN / 2) * REGION_SPAN + rz + REGION_SPAN / 2;
const regionName = code => regionCoords(code).join(',');

const WORLD_TEXT = {
  saved: 'Świat zapisany',
  saveFailed: 'Nie udało się zapisać świata — kolejna próba za chwilę. Powód: ',
  keptAside: 'Zapisanego świata nie dało się odczytać. Zachowano go jako „{slot}”, a gra zaczyna się w pustym świecie.',
  regionAside: 'Regionu {region} świata nie dało się odczytać. Zachowano go jako „{slot}”; reszta świata jest na miejscu.',
  indexAside: 'Spisu regionów świata nie dało się odczytać. Zachowano go jako „{slot}”; odnalezione regiony: {found}.',
  notKept: 'Zapisanego świata nie dało się odczytać ani odłożyć na bok, więc ta gra nie będzie zapisywana (żeby go nie nadpisać). Powód: ',
  unreadable: 'Nie udało się wczytać zapisanego świata, więc ta gra nie będzie zapisywana (żeby go nie nadpisać). Powód: ',
  inUse: 'Zapis wyłączony: gra jest już otwarta w innym oknie',
};

let savingWorld = false;   // Solo or room host, with its slots safely opened
let worldSlot = null;      // the index slot of the world being played
let worldDirty = false;    // changed since the last save that succeeded
let unsavedSince = 0;      // performance.now() of the first change no save has taken yet, or 0
let saveInFlight = null;   // the save under way: a promise of its end
let nextSave = null;       // the save asked for meanwhile, to start right after it
let saveTimer = 0;
let savePacking = null;    // the save's paced packing (runPaced) while it runs

const regionCells = new Map();    // region code -> Set of the keys of its changed cells
const dirtyRegions = new Set();   // region codes changed since their last save
const storedRegions = new Set();  // region codes the index lists
let indexStale = false;           // regions were stored that the stored index does not list yet

const worldStatusLine = document.getElementById('worldStatus');
const worldStatus = text => { worldStatusLine.textContent = text; };
const reasonOf = e => (e instanceof Error ? e.message : String(e));
const fillIn = (text, values) => text.replace(/\{(\w+)\}/g, (_, name) => values[name]);

const regionSlotIn = (slot, code) => slot + '.r' + regionCoords(code).join('_');
const regionSlot = code => regionSlotIn(worldSlot, code);

// Hears of every write setBlock makes: a cell back at its generated block is
// no change. Cells too far out to be stored are left out.
function noteChange(wx, wy, wz, id) {
  if (!isStorable(wx, wy, wz)) return;
  const k = wx + ',' + wy + ',' + wz;
  const generated = terrainAt(wx, wy, wz), before = changedCells.get(k) ?? generated;
  if (before === id) return;
  if (id === generated) forgetChange(wx, wy, wz, k);
  else keepChange(wx, wy, wz, k, id);
  dirtyRegions.add(regionCode(wx, wz));
  worldDirty = true;
  if (savingWorld) saveAfterChange();
}
onBlockChange(noteChange);

// Who must hear of every change to changedCells: called with the cell's key,
// its coordinates and its block, or undefined when it is no change any more.
const changedCellListeners = [];
const onChangedCell = listener => changedCellListeners.push(listener);

function reportChangedCell(k, wx, wy, wz, id) {
  for (let i = 0; i < changedCellListeners.length; i++) changedCellListeners[i](k, wx, wy, wz, id);
}

// changedCells and its index by region change together.
function keepChange(wx, wy, wz, k, id) {
  changedCells.set(k, id);
  const region = regionCode(wx, wz);
  let cells = regionCells.get(region);
  if (cells === undefined) regionCells.set(region, cells = new Set());
  cells.add(k);
  reportChangedCell(k, wx, wy, wz, id);
}

function forgetChange(wx, wy, wz, k) {
  if (!changedCells.delete(k)) return;
  regionCells.get(regionCode(wx, wz)).delete(k);
  reportChangedCell(k, wx, wy, wz, undefined);
}

// Writes again the changed cells of a region that lie in a chunk column
// `inColumn(cx, cz)` answers yes for and that the chunks do not hold.
function rewriteRegionCells(code, inColumn) {
  const cells = regionCells.get(code);
  if (!cells) return;
  for (const k of cells) {
    const [x, y, z] = k.split(',').map(Number);
    if (!inColumn(Math.floor(x / CHW), Math.floor(z / CHD))) continue;
    const id = changedCells.get(k);
    if (getBlock(x, y, z) !== id) setBlock(x, y, z, id, true);
  }
}

// A column made again, after the player left it and came back, gets its
// changes back at once. (A region holds whole chunk columns.)
const restoreChanges = (cx, cz) => rewriteRegionCells(regionCode(cx * CHW, cz * CHD), (x, z) => x === cx && z === cz);
onColumnLoad(restoreChanges);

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
function switchWorld(seed) {
  if (!switchTerrain(seed)) return false;
  changedCells.clear();
  clearCellRecords();
  regionCells.clear();
  dirtyRegions.clear();
  return true;
}

/* opening */

// Opens the world whose index is the slot `slot` for Solo and the room host:
// its seed's terrain, then every stored region over it. A slot that cannot
// be read is kept aside under another name first and the rest opens; if even
// that fails, or storage itself refuses to be read, this game is not saved,
// so no slot is ever overwritten. While another copy of the program writes
// the slots, the world is played as that copy last saved it and never saved
// from here.
async function openWorld(slot, seed) {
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
function unpackIndex(text) {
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

// A stored region's cells go straight into the changed-cell store, none of
// them written into chunks yet: see writeOpenedCells.
function takeStoredCells(bytes) {
  const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  for (let at = 0; at < bytes.length; at += RECORD_BYTES) {
    const x = view.getInt32(at, true), y = view.getInt32(at + 4, true), z = view.getInt32(at + 8, true), id = bytes[at + 12];
    if (isStorable(x, y, z) && id !== terrainAt(x, y, z)) keepChange(x, y, z, x + ',' + y + ',' + z, id);
  }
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
async function keepAside(slot, text) {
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
function saveWorld() {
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
async function saveWorldAs(slot) {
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

// The desktop program calls this when its window is to close, and closes
// once it settles (or after a few seconds): what is unsaved, and a save
// being packed, are saved at once.
function saveBeforeClose() {
  pageLeaving = true;
  return saveWorld();
}

// Hidden or closed, the page saves what is unsaved at once (in a browser the
// write is done before this returns).
addEventListener('visibilitychange', () => {
  if (document.visibilityState === 'hidden') saveWorld();
});
addEventListener('pagehide', () => {
  pageLeaving = true;
  saveWorld();
  leaveRoom();
});
addEventListener('pageshow', () => { pageLeaving = false; });
