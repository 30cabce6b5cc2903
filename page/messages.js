// Room messages: what players send one another, checked, applied and
// relayed by the room host.

let posTick = 0;           // seconds since the last position message

// Edits from other players may create chunks only up to this many (32 MB of
// cells); beyond it an edit that needs a new chunk is ignored, so no peer can
// make this page allocate without bound.
const NET_CHUNK_BUDGET = 4096;
let netChunks = 0;         // chunks created so far by received edits

const isBlockId = id => Number.isInteger(id) && id >= 0 && id < BLOCKS.length;

// Applies a received edit or cell if it names a catalogue block at a whole-number
// cell (within the range where arithmetic on it stays exact) and, when its
// chunk is new, the budget allows one more. Answers whether it was applied.
const applyEdit = msg => applyCell(msg.x, msg.y, msg.z, msg.id);

function applyCell(x, y, z, id) {
  if (!isBlockId(id) || ![x, y, z].every(Number.isSafeInteger)) return false;
  // Looked up without the key cache, so refused edits leave nothing behind.
  const cx = Math.floor(x / CHW), cz = Math.floor(z / CHD);
  const isNewChunk = !world.has(key(cx, Math.floor(y / CHH), cz));
  // A cell too far away to be kept here makes no chunk: it is only told to
  // whoever keeps changes, and comes back with its column.
  if (isNewChunk && !isColumnKept(cx, cz)) {
    reportBlockChange(x, y, z, id, true);
    return true;
  }
  if (isNewChunk) {
    if (netChunks >= NET_CHUNK_BUDGET) return false;
    netChunks++;
  }
  setBlock(x, y, z, id, true);
  return true;
}

// Sends to every client connection but the one a message came from.
function sendToClients(msg, except) {
  for (const [id, conn] of peers) {
    if (id !== except) conn.send(msg);
  }
}

function mpBroadcast(msg) {
  if (!peer) return;
  if (isHost) sendToClients(msg);
  else if (hostConn?.open) hostConn.send(msg);
}

// This player's own edits go to the room.
function shareOwnEdit(x, y, z, id, fromNet) {
  if (fromNet) return;
  noteOwnEdit(x, y, z);
  mpBroadcast({ t: 'edit', x, y, z, id });
}

onBlockChange(shareOwnEdit);

// Only JSON objects are messages: null, arrays and plain values are dropped.
const isMessage = msg => typeof msg === 'object' && msg !== null && !Array.isArray(msg);

// A position is taken only with every field of its own type: coordinates
// within POS_LIMIT of the origin (farther than any cell that can be saved),
// a finite yaw, a pitch the look control can give, and a nickname as text.
const POS_LIMIT = 2 ** 31;
const isCoord = v => typeof v === 'number' && Math.abs(v) < POS_LIMIT;  // NaN is not
const isPos = msg => isCoord(msg.x) && isCoord(msg.y) && isCoord(msg.z) && Number.isFinite(msg.yaw)
  && typeof msg.pitch === 'number' && Math.abs(msg.pitch) <= PITCH_LIMIT && typeof msg.n === 'string';

// What the room host passes on is made anew from the checked fields, naming
// the real sender (whatever `from` a client wrote is not carried), so that
// nothing else rides along and a message stays far below the 16,300 bytes
// the peer library sends, whatever arrived: a few hundred bytes at most,
// with the nickname cut and the sender's id short (isFitClient).
const relayedPos = (msg, from, n) => ({ t: 'pos', x: msg.x, y: msg.y, z: msg.z, yaw: msg.yaw, pitch: msg.pitch, n, from });
const relayedEdit = (msg, from) => ({ t: 'edit', x: msg.x, y: msg.y, z: msg.z, id: msg.id, from });

// Positions, edits and chat lines are what players send one another; the
// room host passes on those it took, under the name it gave their sender.
// Every other kind a client may send concerns its own connection (hello,
// which may ask for a name, beat, pong), may come only from the room host
// (leave, cells, joined, name, chatLimit, bye), or is unknown: none is passed
// on, nor anything malformed.
function mpOnMessage(from, msg) {
  if (!isMessage(msg)) return;
  if (msg.t === 'pos' && isPos(msg)) {
    const n = isHost ? nameFor(from, msg.n) : msg.n;
    moveGhost(from, msg, n);
    if (isHost) sendToClients(relayedPos(msg, from, n), from);
  } else if (msg.t === 'edit' && applyEdit(msg)) {
    if (isHost) sendToClients(relayedEdit(msg, from), from);
  } else if (isHost && msg.t === 'chat') {
    chatFromClient(from, msg.text);
  } else if (isHost && msg.t === 'hello' && typeof msg.n === 'string') {
    nameFor(from, msg.n);
  }
}

// A client reads positions, edits, chat, comings and goings, its own name,
// the room's world and the room's end from the room host. A message without `from` is the
// room host's own.
function mpFromHost(msg) {
  if (!isMessage(msg)) return;
  const from = typeof msg.from === 'string' ? msg.from : hostConn.peer;
  if (msg.t === 'pos' || msg.t === 'edit') mpOnMessage(from, msg);
  else if (msg.t === 'leave') hostSaysLeft(msg);
  else if (msg.t === 'hello') takeRoomSeed(msg.seed);
  else if (msg.t === 'cells') receiveCells(msg);
  else if (msg.t === 'chat') showChat(shownName(msg.n), cleanChat(msg.text));
  else if (msg.t === 'chatLimit') chatNotice(CHAT_TEXT.tooFast);
  else if (msg.t === 'joined' && typeof msg.n === 'string') chatNotice(fillName(CHAT_TEXT.joined, shownName(msg.n)));
  else if (msg.t === 'name' && typeof msg.n === 'string') takeRoomName(msg.n);
  else if (msg.t === 'beat' && isMessage(msg.rtts)) hostRtts = msg.rtts;
  else if (msg.t === 'bye') hostClosedRoom();
}

// The player who left is named as the room host names them, or else as
// their figure was.
function hostSaysLeft(msg) {
  const name = typeof msg.n === 'string' ? shownName(msg.n) : ghosts.get(msg.from)?.userData.name;
  removeGhost(msg.from);
  if (name !== undefined) chatNotice(fillName(CHAT_TEXT.left, name));
}

function hostClosedRoom() {
  hostSaidBye = true;
  hostConn.close();
}

// The room host gave this player another name, so that no two are alike.
function takeRoomName(n) {
  nick = cutName(n);
  uiPlayerList();
}

function mpTick(dt) {
  if (!peer) return;
  posTick += dt;
  if (posTick <= 0.1) return;
  posTick = 0;
  mpBroadcast({ t: 'pos', x: player.pos.x, y: player.pos.y, z: player.pos.z, yaw: look.yaw, pitch: look.pitch, n: nick });
}
