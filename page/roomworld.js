// The room's world for late joiners.

import { key, onBlockChange } from './world.js';
import { RECORD_BYTES, base64ToBytes, bytesToBase64, isInt32, packCells, sliceTexts } from './worldform.js';
import { CLASSIC_SEED, SEED_MAX, terrainAt } from './terrain.js';
import { workerOf } from './workers.js';
import { placeAtSpawn } from './player.js';
import { menuShown } from './menu.js';
import { changedBlock, worldRecords } from './changes.js';
import { NET_TEXT, joinState, netStatus } from './rooms.js';
import { applyCell } from './roomcells.js';
import { switchWorld } from './saving.js';
import { text } from './strings.js';

// A client whose connection opens gets every changed cell of the room host,
// in slices of the stored world's cell records: { t: 'cells', data: base64
// of the records, left: how many cells are still to come }. The records are
// copied as they stand when the connection opens (changes.js), a helper
// thread turns them into the slices' texts, and the slices go out as fast as
// the channel takes them. Cells that change meanwhile go out at once as the
// edits they are, and once more in slices after the copy, with what they
// hold then, since a slice of the copy may have overtaken them; every later
// change follows on the same ordered connection, so the client ends with
// each cell's latest state.
//
// 900 cells are 11,700 bytes, 15,600 characters of base64: below the
// 16,300 bytes the peer library takes in one message.
const SLICE_CELLS = 900;
// The channel is kept fed with up to WORLD_BUFFER_HIGH bytes not yet sent,
// and fed again once it is down to WORLD_BUFFER_LOW; a turn of feeding it
// takes at most SEND_TURN_MS of script time, so frames come between turns.
const WORLD_BUFFER_HIGH = 1 << 20, WORLD_BUFFER_LOW = 256 << 10;
const SEND_TURN_MS = 4;
const transfers = new Set();   // room host: the worlds on their way
let roomCellsIn = 0;       // client: cells of the room's world received so far
export let roomWorldIn = false;   // client: the last slice came
// Client: cells the player changed while the room's world was on its way.
// A slice the room host packed before it had such a change would undo it
// here only (the room host keeps the change), so slices leave them alone.
const ownEditsArriving = new Set();

// The room host's greeting names its world's seed; a room host that names
// none, or none that can be, plays the classic terrain. The client's terrain
// is made anew for it, and the player set on its ground.
const isSeed = seed => Number.isInteger(seed) && seed >= 0 && seed <= SEED_MAX;

export function takeRoomSeed(seed) {
  if (switchWorld(isSeed(seed) ? seed : CLASSIC_SEED) && !menuShown()) placeAtSpawn();
}

export function sendWorld(conn) {
  const bytes = worldRecords();
  const transfer = { conn, bytes, cells: bytes.length / RECORD_BYTES, texts: null, next: 0, changed: new Set() };
  transfers.add(transfer);
  conn.on('close', () => transfers.delete(transfer));
  sliceWorld(transfer);
}

// Room host: cells changed while a world is on its way, to send again.
function noteTransferChange(x, y, z) {
  if (transfers.size === 0 || !isInt32(x) || !isInt32(y) || !isInt32(z)) return;
  const k = key(x, y, z);
  for (const transfer of transfers) transfer.changed.add(k);
}
onBlockChange(noteTransferChange);

/* the helper thread */

// Made from its script in the document (slicer.js), once, when the room
// opens, so that a thread that takes a while to start is ready for the first joiner;
// where no helper thread can be made, or it fails, the texts are made on
// the page's thread.
let slicer;
let slicerJobs = 0;
const slicing = new Map();   // job number -> transfer waiting for its texts

export function prepareSlicer() {
  if (slicer === undefined) slicer = startSlicer();
}

function sliceWorld(transfer) {
  prepareSlicer();
  if (!slicer) return takeTexts(transfer, sliceTexts(transfer.bytes, SLICE_CELLS * RECORD_BYTES));
  const job = ++slicerJobs;
  slicing.set(job, transfer);
  slicer.postMessage({ job, bytes: transfer.bytes, sliceBytes: SLICE_CELLS * RECORD_BYTES });
}

function startSlicer() {
  let worker;
  try {
    worker = workerOf('slicerWorker');
  } catch {
    return null;
  }
  worker.onmessage = ({ data: { job, texts } }) => {
    const transfer = slicing.get(job);
    slicing.delete(job);
    if (transfer) takeTexts(transfer, texts);
  };
  worker.onerror = () => {
    slicer = null;
    for (const transfer of slicing.values()) sliceWorld(transfer);
    slicing.clear();
  };
  return worker;
}

/* sending */

function takeTexts(transfer, texts) {
  transfer.texts = texts;
  transfer.bytes = null;
  feedWorld(transfer);
}

// Sends slices while the channel has room and the turn has time; then waits
// for the channel to drain, or for the next turn. A connection that closes
// ends its transfer.
function feedWorld(transfer) {
  const { conn } = transfer, until = performance.now() + SEND_TURN_MS;
  while (conn.open) {
    const channel = conn.dataChannel;
    if (channel.bufferedAmount >= WORLD_BUFFER_HIGH) return waitForDrain(transfer, channel);
    if (sendSlice(transfer)) break;
    if (performance.now() >= until) return void setTimeout(feedWorld, 0, transfer);
  }
  transfers.delete(transfer);
}

function waitForDrain(transfer, channel) {
  channel.bufferedAmountLowThreshold = WORLD_BUFFER_LOW;
  channel.addEventListener('bufferedamountlow', () => feedWorld(transfer), { once: true });
}

// The copy's slices first, then the cells changed meanwhile. Answers
// whether that was the last slice.
function sendSlice(transfer) {
  let data;
  if (transfer.next < transfer.texts.length) {
    data = transfer.texts[transfer.next++];
  } else {
    const bytes = new Uint8Array(SLICE_CELLS * RECORD_BYTES);
    data = bytesToBase64(bytes.subarray(0, packCells(takeChanged(transfer.changed), bytes, 0, bytes.length)));
  }
  const copyLeft = Math.max(0, transfer.cells - transfer.next * SLICE_CELLS);
  const left = copyLeft + transfer.changed.size;
  sendCells(transfer.conn, data, left);
  return left === 0;
}

// Cells out of the set of changed ones, each with what it holds now.
function* takeChanged(changed) {
  for (const k of changed) {
    changed.delete(k);
    const [x, y, z] = k.split(',').map(Number);
    yield [k, changedBlock(x, y, z) ?? terrainAt(x, y, z)];
  }
}

function sendCells(conn, data, left) {
  conn.send({ t: 'cells', data, left });
}

// A slice's cells pass the same checks and chunk budget as received edits;
// a slice that is not whole records is dropped.
export function receiveCells(msg) {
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
export function noteOwnEdit(x, y, z) {
  if (joinState === 'joined' && !roomWorldIn) ownEditsArriving.add(key(x, y, z));
}

function showWorldArrival(left) {
  if (joinState !== 'joined') return;
  const coming = Number.isSafeInteger(left) && left > 0;
  netStatus(coming ? text('roomWorldArriving').replace('{p}', Math.floor(100 * roomCellsIn / (roomCellsIn + left))) : NET_TEXT.connected);
}
