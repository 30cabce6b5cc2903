// Every changed cell as a record of the world's stored form (RECORD_BYTES:
// x, y, z as int32, then the block id), kept as cells change, so that the
// whole world is at hand as bytes in one copy (the room's world for a late
// joiner) instead of being packed cell by cell from changedCells.

import { RECORD_BYTES, grownBytes } from './worldform.js';
import { runPaced } from './pacing.js';
import { changedCells, onChangedCell } from './changes.js';

let cellRecords = new Uint8Array(1024 * RECORD_BYTES);
let cellRecordsView = new DataView(cellRecords.buffer);
const recordKeys = [];         // record number -> its cell's key
const recordOf = new Map();    // cell key -> record number

// Opening a world fills changedCells all at once. Its records are made from
// it afterwards, a few thousand a turn, so that opening does not wait for
// them: while they are held, a change is mirrored only for a cell that has
// its record already; the making reads the others with their latest block.
// A copy of the records finishes the making first.
const RECORDS_PER_STEP = 2000;
let recordsHeld = false;
let recordsMaking = null;      // the paced task making them
let recordsEpoch = 0;          // a making from before the last clearing stops

// Hears of every change to changedCells: the records hold exactly its
// cells, with their blocks.
function mirrorChange(k, x, y, z, id) {
  const at = recordOf.get(k);
  if (at === undefined && recordsHeld) return;
  if (id === undefined) {
    if (at !== undefined) dropRecord(k, at);
  } else if (at === undefined) {
    addRecord(k, x, y, z, id);
  } else {
    cellRecords[at * RECORD_BYTES + 12] = id;
  }
}
onChangedCell(mirrorChange);

function addRecord(k, x, y, z, id) {
  const at = recordKeys.length, offset = at * RECORD_BYTES;
  if (offset === cellRecords.length) {
    cellRecords = grownBytes(cellRecords);
    cellRecordsView = new DataView(cellRecords.buffer);
  }
  cellRecordsView.setInt32(offset, x, true);
  cellRecordsView.setInt32(offset + 4, y, true);
  cellRecordsView.setInt32(offset + 8, z, true);
  cellRecords[offset + 12] = id;
  recordKeys.push(k);
  recordOf.set(k, at);
}

// Another world: none of the old one's cells is a change in it.
export function clearCellRecords() {
  recordKeys.length = 0;
  recordOf.clear();
  recordsHeld = false;
  recordsMaking = null;
  recordsEpoch++;
}

export function holdRecords() {
  clearCellRecords();
  recordsHeld = true;
}

export function makeHeldRecords() {
  if (recordsHeld && !recordsMaking) recordsMaking = runPaced(makeRecordsSteps(recordsEpoch));
}

function* makeRecordsSteps(epoch) {
  let made = 0;
  for (const [k, id] of changedCells) {
    if (epoch !== recordsEpoch) return;
    if (!recordOf.has(k)) {
      const [x, y, z] = k.split(',').map(Number);
      addRecord(k, x, y, z, id);
    }
    if (++made % RECORDS_PER_STEP === 0) yield;
  }
  recordsHeld = false;
  recordsMaking = null;
}

// The last record takes the dropped one's place, so records stay packed.
function dropRecord(k, at) {
  const last = recordKeys.length - 1;
  if (at !== last) {
    cellRecords.copyWithin(at * RECORD_BYTES, last * RECORD_BYTES, (last + 1) * RECORD_BYTES);
    recordKeys[at] = recordKeys[last];
    recordOf.set(recordKeys[at], at);
  }
  recordKeys.pop();
  recordOf.delete(k);
}

// A copy of every record as things stand.
export function worldRecords() {
  recordsMaking?.finish();
  return cellRecords.slice(0, recordKeys.length * RECORD_BYTES);
}
