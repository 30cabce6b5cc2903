// The room's world for late joiners.

// A client whose connection opens gets every changed cell of the room host,
// in slices of the stored world's cell records: { t: 'cells', data: base64
// of the records, left: how many cells are still to come }. Each slice is
// packed just before it is sent, from what the cells hold then, and every
// later change follows it on the same ordered connection, so the client
// ends with each cell's latest state. The slices go out as paced work
// (runPaced), a few milliseconds of packing at a time.
//
// 900 cells are 11,700 bytes, 15,600 characters of base64: below the
// 16,300 bytes the peer library takes in one message.
const SLICE_CELLS = 900;
const WORLD_ARRIVING = 'Pobieranie świata pokoju… {p}%';
let roomCellsIn = 0;       // client: cells of the room's world received so far
let roomWorldIn = false;   // client: the last slice came
// Client: cells the player changed while the room's world was on its way.
// A slice the room host packed before it had such a change would undo it
// here only (the room host keeps the change), so slices leave them alone.
const ownEditsArriving = new Set();

// The room host's greeting names its world's seed; a room host that names
// none, or none that can be, plays the classic terrain. The client's terrain
// is made anew for it, and the player set on its ground.
const isSeed = seed => Number.isInteger(seed) && seed >= 0 && seed <= SEED_MAX;

function takeRoomSeed(seed) {
  if (switchWorld(isSeed(seed) ? seed : CLASSIC_SEED) && !menuShown()) placeAtSpawn();
}

function sendWorld(conn) {
  runPaced(sendWorldSteps(conn));
}

function* sendWorldSteps(conn) {
  const entries = changedCells.entries(), bytes = new Uint8Array(SLICE_CELLS * RECORD_BYTES);
  let left = changedCells.size;
  // A connection that closes ends its transfer.
  while (conn.open) {
    const end = packCells(entries, bytes, 0, bytes.length), last = end < bytes.length;
    // Cells made meanwhile can outlast the count taken at the start.
    left = last ? 0 : Math.max(1, left - end / RECORD_BYTES);
    conn.send({ t: 'cells', data: bytesToBase64(bytes.subarray(0, end)), left });
    if (last) return;
    yield;
  }
}

// A slice's cells pass the same checks and chunk budget as received edits;
// a slice that is not whole records is dropped.
function receiveCells(msg) {
  if (typeof msg.data !== 'string') return;
  let bytes;
  try {
    bytes = base64ToBytes(msg.data);
  } catch {
    return;
  }
  if (bytes.length % RECORD_BYTES !== 0) return;
  const view = new DataView(bytes.buffer);
  for (let at = 0; at < bytes.length; at += RECORD_BYTES) {
    const x = view.getInt32(at, true), y = view.getInt32(at + 4, true), z = view.getInt32(at + 8, true);
    if (ownEditsArriving.size > 0 && ownEditsArriving.has(key(x, y, z))) continue;
    applyCell(x, y, z, bytes[at + 12]);
  }
  roomCellsIn += bytes.length / RECORD_BYTES;
  if (msg.left === 0) {
    roomWorldIn = true;
    ownEditsArriving.clear();
  }
  showWorldArrival(msg.left);
}

// Called by setBlock for every edit the player makes.
function noteOwnEdit(x, y, z) {
  if (joinState === 'joined' && !roomWorldIn) ownEditsArriving.add(key(x, y, z));
}

function showWorldArrival(left) {
  if (joinState !== 'joined') return;
  const coming = Number.isSafeInteger(left) && left > 0;
  netStatus(coming ? WORLD_ARRIVING.replace('{p}', Math.floor(100 * roomCellsIn / (roomCellsIn + left))) : NET_TEXT.connected);
}
