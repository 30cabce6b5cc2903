// Room messages: what players send one another, checked, applied and
// relayed by the room host, declared once in a table per direction.

import { isBlockId, onBlockChange } from './world.js';
import { player } from './player.js';
import { nick, setNick, shownName } from './names.js';
import { PITCH_LIMIT, look } from './pointer.js';
import { hostConn, hostDropsThis, hostSaysBye, mpBroadcast, peer, sendToClients, setRoomHooks } from './rooms.js';
import { applyCell, farCellAllowed, forgetFarAllowance } from './roomcells.js';
import { forgetRoomName, ghosts, givenName, moveGhost, nameFor, removeAllGhosts, removeGhost, takeHostRtts, uiPlayerList } from './players.js';
import { CHAT_TEXT, chatFromClient, chatJoined, chatLeft, chatNotice, cleanChat, forgetChatSender, showChat } from './chat.js';
import { showRoomLink } from './joinlink.js';
import { noteOwnEdit, prepareSlicer, receiveCells, roomWorldIn, sendWorld, takeRoomSeed } from './roomworld.js';
import { offerKeepWorld } from './keepworld.js';
import { makeAllowance, takeAllowance } from './allowance.js';
import { textsOf } from './strings.js';

let posTick = 0;           // seconds since the last position message

const applyEdit = msg => applyCell(msg.x, msg.y, msg.z, msg.id);

// This player's own edits go to the room.
function shareOwnEdit(x, y, z, id, fromRoom) {
  if (fromRoom) return;
  noteOwnEdit(x, y, z);
  mpBroadcast({ t: 'edit', x, y, z, id });
}

onBlockChange(shareOwnEdit);

/* the checks of fields */

// Only JSON objects are messages: null, arrays and plain values are dropped.
const isMessage = msg => typeof msg === 'object' && msg !== null && !Array.isArray(msg);

// A position is taken only with every field of its own type: coordinates
// within POS_LIMIT of the origin (farther than any cell that can be saved),
// a finite yaw, a pitch the look control can give, and a nickname as text.
const POS_LIMIT = 2 ** 31;
const isCoord = v => typeof v === 'number' && Math.abs(v) < POS_LIMIT;  // NaN is not
const isPitch = v => typeof v === 'number' && Math.abs(v) <= PITCH_LIMIT;
const isText = v => typeof v === 'string';
const POS_FIELDS = { x: isCoord, y: isCoord, z: isCoord, yaw: Number.isFinite, pitch: isPitch, n: isText };
// A cell within the range where arithmetic on it stays exact, of a catalogue block.
const EDIT_FIELDS = { x: Number.isSafeInteger, y: Number.isSafeInteger, z: Number.isSafeInteger, id: isBlockId };

/* the message tables */

// Every kind of message, for each way it travels: to the room host from a
// client (FROM_CLIENT), and to a client from the room host (FROM_HOST).
//   fields     the fields it needs, each with the check its value must pass
//   chars      the most characters its JSON text may have
//   perSecond  how many of it one client may send a second, with bursts of
//              BURST_SECONDS' worth (the room host's are not limited)
//   take       what is done with it: take(message, sender's id)
// A message of no kind declared, without a field it needs or with one that
// fails its check, longer, or over its rate is dropped and counted
// (droppedMessages), and never passed on. What the room host passes on it
// makes anew from the checked fields, naming the real sender, so nothing
// else rides along. The heartbeat (heartbeat.js) reads its beats and
// answers itself; here they are only known.
const BURST_SECONDS = 2;
const LIBRARY_LIMIT = 16300;   // characters of the largest message the peer library sends

const FROM_CLIENT = {
  pos: { fields: POS_FIELDS, chars: 512, perSecond: 40, take: clientPos },
  edit: { fields: EDIT_FIELDS, chars: 256, perSecond: 200, take: clientEdit },
  chat: { fields: { text: isText }, chars: 2048, perSecond: 10, take: (msg, from) => chatFromClient(from, msg.text) },
  hello: { fields: { n: isText }, chars: 1024, perSecond: 2, take: (msg, from) => clientName(from, msg.n) },
  beat: { fields: {}, chars: 256, perSecond: 10, take() {} },
  pong: { fields: {}, chars: 256, perSecond: 10, take() {} },
};

const FROM_HOST = {
  pos: { fields: POS_FIELDS, chars: 512, take: (msg, from) => moveGhost(from, msg, msg.n) },
  edit: { fields: EDIT_FIELDS, chars: 256, take: applyEdit },
  leave: { fields: { from: isText }, chars: 512, take: hostSaysLeft },
  hello: { fields: {}, chars: 1024, take: msg => takeRoomSeed(msg.seed) },
  cells: { fields: { data: isText }, chars: LIBRARY_LIMIT, take: receiveCells },
  chat: { fields: { text: isText, n: isText }, chars: 2048, take: msg => showChat(shownName(msg.n), cleanChat(msg.text)) },
  chatLimit: { fields: {}, chars: 256, take: () => chatNotice(CHAT_TEXT.tooFast) },
  joined: { fields: { n: isText }, chars: 512, take: msg => chatJoined(shownName(msg.n)) },
  name: { fields: { n: isText }, chars: 512, take: msg => takeRoomName(msg.n) },
  beat: { fields: {}, chars: LIBRARY_LIMIT, take: msg => isMessage(msg.rtts) && takeHostRtts(msg.rtts) },
  pong: { fields: {}, chars: 256, take() {} },
  tooSlow: { fields: {}, chars: 256, take: hostDropsThis },
  bye: { fields: {}, chars: 256, take: hostSaysBye },
};

// Messages dropped on this page since it opened, by why.
export const droppedMessages = { unknown: 0, malformed: 0, oversize: 0, rate: 0, far: 0 };

// The kind of `msg` in `table` if it checks out, or null (it is counted).
function checkedKind(table, msg, chars) {
  if (!isMessage(msg) || typeof msg.t !== 'string' || !Object.hasOwn(table, msg.t)) return dropped('unknown');
  const kind = table[msg.t];
  if (chars > kind.chars) return dropped('oversize');
  for (const field in kind.fields) if (!kind.fields[field](msg[field])) return dropped('malformed');
  return kind;
}

function dropped(why) {
  droppedMessages[why]++;
  return null;
}

// Room host: each client's allowance per kind, client id -> { kind: allowance }.
const clientAllowances = new Map();

function withinRate(from, name, kind) {
  let own = clientAllowances.get(from);
  if (own === undefined) clientAllowances.set(from, own = {});
  own[name] ??= makeAllowance(kind.perSecond, kind.perSecond * BURST_SECONDS);
  if (takeAllowance(own[name])) return true;
  dropped('rate');
  return false;
}

// A client's message, as the room host takes it; `chars` is the length of
// its JSON text as it arrived (worked out when a message is handed in from
// outside the page).
export function mpOnMessage(from, msg, chars = JSON.stringify(msg)?.length ?? 0) {
  const kind = checkedKind(FROM_CLIENT, msg, chars);
  if (kind !== null && withinRate(from, msg.t, kind)) kind.take(msg, from);
}

// A client reads what the room host sends; a message without `from` is the
// room host's own.
function mpFromHost(msg, chars) {
  const kind = checkedKind(FROM_HOST, msg, chars);
  if (kind !== null) kind.take(msg, typeof msg.from === 'string' ? msg.from : hostConn.peer);
}

/* what the room host does with a client's messages */

// What the room host passes on is made anew from the checked fields, naming
// the real sender (whatever `from` a client wrote is not carried), so that
// nothing else rides along and a message stays far below the 16,300 bytes
// the peer library sends: a few hundred bytes at most, with the nickname cut
// and the sender's id short (isFitClient).
const relayedPos = (msg, from, n) => ({ t: 'pos', x: msg.x, y: msg.y, z: msg.z, yaw: msg.yaw, pitch: msg.pitch, n, from });
const relayedEdit = (msg, from) => ({ t: 'edit', x: msg.x, y: msg.y, z: msg.z, id: msg.id, from });

function clientPos(msg, from) {
  const n = clientName(from, msg.n);
  moveGhost(from, msg, n);
  sendToClients(relayedPos(msg, from, n), from);
}

// An edit far from the room host is kept within the client's allowance for
// such cells (roomcells.js).
function clientEdit(msg, from) {
  if (!farCellAllowed(from, msg.x, msg.z)) return void dropped('far');
  if (applyEdit(msg)) sendToClients(relayedEdit(msg, from), from);
}

// The first name a client gets is when it counts as joined: the room is told.
function clientName(id, asked) {
  const known = givenName(id) !== undefined, given = nameFor(id, asked);
  if (!known) {
    chatJoined(given);
    sendToClients({ t: 'joined', from: id, n: given }, id);
  }
  return given;
}

// The room host tells the clients that remain, so they drop the figure too,
// and names the player so that they can say who left.
function playerLeft(id) {
  const name = forgetRoomName(id);
  forgetChatSender(id);
  forgetFarAllowance(id);
  clientAllowances.delete(id);
  removeGhost(id);
  sendToClients({ t: 'leave', from: id, n: name });
  if (name !== undefined) chatLeft(name);
}

/* what a client does with the room host's messages */

// The player who left is named as the room host names them, or else as
// their figure was.
function hostSaysLeft(msg) {
  const name = typeof msg.n === 'string' ? shownName(msg.n) : ghosts.get(msg.from)?.userData.name;
  removeGhost(msg.from);
  if (name !== undefined) chatLeft(name);
}

// The room host gave this player another name, so that no two are alike.
function takeRoomName(n) {
  setNick(n);
  uiPlayerList();
}

// The room is over for this page: the game goes on alone on the world as
// this page has it, which the player may keep as a world of their own.
const ROOM_OVER = textsOf('roomOver');

function roomOver(told) {
  chatNotice(told + ' ' + (roomWorldIn ? ROOM_OVER.keep : ROOM_OVER.keepPart));
  offerKeepWorld();
}

setRoomHooks({
  fromClient: mpOnMessage,
  fromHost: mpFromHost,
  clientOpened: sendWorld,
  clientLeft: playerLeft,
  hostGone: roomOver,
  roomOpened: prepareSlicer,
  joinEnded: removeAllGhosts,
  panelShown() {
    showRoomLink();
    uiPlayerList();
  },
});

export function mpTick(dt) {
  if (!peer) return;
  posTick += dt;
  if (posTick <= 0.1) return;
  posTick = 0;
  mpBroadcast({ t: 'pos', x: player.pos.x, y: player.pos.y, z: player.pos.z, yaw: look.yaw, pitch: look.pitch, n: nick });
}
