// Every changed cell as a record of the world's stored form (RECORD_BYTES:
// x, y, z as int32, then the block id), kept as cells change, so that the
// whole world is at hand as bytes in one copy (the room's world for a late
// joiner) instead of being packed cell by cell from changedCells.

let cellRecords = new Uint8Array(1024 * RECORD_BYTES);
let cellRecordsView = new DataView(cellRecords.buffer);
const recordKeys = [];         // record number -> its cell's key
const recordOf = new Map();    // cell key -> record number

// Hears of every change to changedCells: the records hold exactly its
// cells, with their blocks.
function mirrorChange(k, x, y, z, id) {
  const at = recordOf.get(k);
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
function clearCellRecords() {
  recordKeys.length = 0;
  recordOf.clear();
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
const worldRecords = () => cellRecords.slice(0, recordKeys.length * RECORD_BYTES);
