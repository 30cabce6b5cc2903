// Saving the world: what changed, when it is saved, opening and starting over.

// Every cell that differs from generated terrain, by "x,y,z" -> block id. The
// terrain itself is never stored: it is generated again the same way.
const changedCells = new Map();

const WORLD_SLOT = 'world';
const SAVE_DELAY_MS = 3000;    // quiet time after the last change before it is saved
const SAVE_MAX_WAIT_MS = 4000; // but a change never waits longer for its save, however busy the world
const SAVE_PACING_MS = 2000;   // packing a little at a time goes on no longer; the rest is packed at once
const SAVE_RETRY_MS = 10000;   // after a failed save

const WORLD_TEXT = {
  saved: 'Świat zapisany',
  saveFailed: 'Nie udało się zapisać świata — kolejna próba za chwilę. Powód: ',
  keptAside: 'Zapisanego świata nie dało się odczytać. Zachowano go jako „{slot}”, a gra zaczyna się w pustym świecie.',
  notKept: 'Zapisanego świata nie dało się odczytać ani odłożyć na bok, więc ta gra nie będzie zapisywana (żeby go nie nadpisać). Powód: ',
  unreadable: 'Nie udało się wczytać zapisanego świata, więc ta gra nie będzie zapisywana (żeby go nie nadpisać). Powód: ',
  confirmNew: 'Zacząć nowy świat? Zapisany świat zostanie zastąpiony pustym.',
  newChosen: 'Gra zacznie się w nowym, pustym świecie.',
  inUse: 'Zapis wyłączony: gra jest już otwarta w innym oknie',
};

let savingWorld = false;   // Solo or room host, with its slot safely opened
let freshWorld = false;    // the player chose to start over
let worldDirty = false;    // changed since the last save that succeeded
let unsavedSince = 0;      // performance.now() of the first change no save has taken yet, or 0
let saveInFlight = null;   // the save under way: a promise of its end
let nextSave = null;       // the save asked for meanwhile, to start right after it
let saveTimer = 0;
let savePacking = null;    // the save's paced packing (runPaced) while it runs

const worldStatusLine = document.getElementById('worldStatus');
const worldStatus = text => { worldStatusLine.textContent = text; };
const reasonOf = e => (e instanceof Error ? e.message : String(e));

// Told from the start, before anything is built that would not be kept.
if (savesInUse()) worldStatus(WORLD_TEXT.inUse);

// Hears of every write setBlock makes: a cell back at its generated block is
// no change. Cells too far out to be stored are left out.
function noteChange(wx, wy, wz, id) {
  if (!isInt32(wx) || !isInt32(wy) || !isInt32(wz)) return;
  const k = wx + ',' + wy + ',' + wz;
  const generated = terrainAt(wx, wy, wz), before = changedCells.get(k) ?? generated;
  if (id === generated) forgetChange(wx, wz, k);
  else keepChange(wx, wz, k, id);
  if (before === id) return;
  worldDirty = true;
  if (savingWorld) saveAfterChange();
}
onBlockChange(noteChange);

// The keys of changedCells by chunk column ("x,z"), so that a column made
// again, after the player left it and came back, gets its changes back at once.
const changedColumns = new Map();
const changeColumn = (wx, wz) => columnKey(Math.floor(wx / CHW), Math.floor(wz / CHD));

function keepChange(wx, wz, k, id) {
  if (!changedCells.has(k)) {
    const column = changeColumn(wx, wz);
    let cells = changedColumns.get(column);
    if (!cells) changedColumns.set(column, cells = new Set());
    cells.add(k);
  }
  changedCells.set(k, id);
}

function forgetChange(wx, wz, k) {
  if (!changedCells.delete(k)) return;
  const column = changeColumn(wx, wz), cells = changedColumns.get(column);
  cells.delete(k);
  if (cells.size === 0) changedColumns.delete(column);
}

// Cells that the made column does not hold as changed are written again.
function restoreChanges(cx, cz) {
  const cells = changedColumns.get(columnKey(cx, cz));
  if (!cells) return;
  for (const k of cells) {
    const [x, y, z] = k.split(',').map(Number), id = changedCells.get(k);
    if (getBlock(x, y, z) !== id) setBlock(x, y, z, id, true);
  }
}
onColumnLoad(restoreChanges);

// A save SAVE_DELAY_MS after the last change, so that a burst of edits is
// saved once; but in a busy world (a room whose players never pause that
// long) no later than SAVE_MAX_WAIT_MS after the first change not yet saved.
function saveAfterChange() {
  const now = performance.now();
  if (unsavedSince === 0) unsavedSince = now;
  saveSoon(Math.min(SAVE_DELAY_MS, unsavedSince + SAVE_MAX_WAIT_MS - now));
}

/* opening, saving, starting over */

// Loads the slot for Solo and the room host. A slot that cannot be read is
// kept aside under another name first; if even that fails, this game is not
// saved, so the slot is never overwritten. While another copy of the program
// writes the slots, the world is played as that copy last saved it and
// never saved from here.
async function openWorld() {
  let text;
  try {
    text = await readSlot(WORLD_SLOT);
  } catch (e) {
    return worldStatus(WORLD_TEXT.unreadable + reasonOf(e));
  }
  const bytes = text === null ? null : unpackWorld(text);
  const inUse = savesInUse();
  if (!inUse && text !== null && bytes === null && !await keepAside(text)) return;
  if (bytes && !freshWorld) applyWorld(bytes);
  if (inUse) return worldStatus(WORLD_TEXT.inUse);
  savingWorld = true;
  // Starting over replaces the saved world at once, edits or not.
  worldDirty = freshWorld;
  if (freshWorld) saveWorld();
}

async function keepAside(text) {
  const aside = WORLD_SLOT + '-unreadable-' + Date.now();
  try {
    await writeSlot(aside, text);
  } catch (e) {
    worldStatus(WORLD_TEXT.notKept + reasonOf(e));
    return false;
  }
  worldStatus(WORLD_TEXT.keptAside.replace('{slot}', aside));
  return true;
}

function saveSoon(ms) {
  clearTimeout(saveTimer);
  saveTimer = setTimeout(saveWorld, ms);
}

// Saves what is unsaved; settles once that is in the slot, or has failed.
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

// A failed save keeps the world marked unsaved and tries again later.
async function writeWorld() {
  worldDirty = false;
  unsavedSince = 0;
  try {
    await writeSlot(WORLD_SLOT, await packWorld());
    worldStatus(WORLD_TEXT.saved);
  } catch (e) {
    worldDirty = true;
    worldStatus(WORLD_TEXT.saveFailed + reasonOf(e));
    saveSoon(SAVE_RETRY_MS);
  }
}

// The world's stored form, packed a little at a time; a page that gets no
// turns (hidden or closing) packs it at once. So does one whose frames are so
// slow, or its world so big, that packing has gone on for SAVE_PACING_MS: a
// save must land within seconds, even at the cost of a dropped frame.
async function packWorld() {
  savePacking = runPaced(packWorldSteps());
  const hurry = setTimeout(savePacking.finish, SAVE_PACING_MS);
  if (noTurns()) savePacking.finish();
  try {
    return await savePacking.done;
  } finally {
    clearTimeout(hurry);
    savePacking = null;
  }
}

// The desktop program calls this when its window is to close, and closes
// once it settles (or after a few seconds): what is unsaved, and a save
// being packed, are saved at once.
function saveBeforeClose() {
  pageLeaving = true;
  return saveWorld();
}

function chooseNewWorld() {
  if (starting || !confirm(WORLD_TEXT.confirmNew)) return;
  freshWorld = true;
  worldStatus(WORLD_TEXT.newChosen);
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
