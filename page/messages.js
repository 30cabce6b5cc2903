// Room messages: what players send one another, checked, applied and
// relayed by the room host.

import { onBlockChange } from './world.js';
import { player } from './player.js';
import { nick, setNick, shownName } from './names.js';
import { PITCH_LIMIT, look } from './pointer.js';
import { NET_TEXT, hostConn, hostSaysBye, isHost, mpBroadcast, peer, sendToClients, setRoomHooks } from './rooms.js';
import { applyCell } from './roomcells.js';
import { forgetRoomName, ghosts, givenName, moveGhost, nameFor, removeAllGhosts, removeGhost, takeHostRtts, uiPlayerList } from './players.js';
import { CHAT_TEXT, chatFromClient, chatJoined, chatLeft, chatNotice, cleanChat, forgetChatSender, showChat } from './chat.js';
import { showRoomLink } from './joinlink.js';
import { noteOwnEdit, prepareSlicer, receiveCells, roomWorldIn, sendWorld, takeRoomSeed } from './roomworld.js';
import { offerKeepWorld } from './keepworld.js';
import { textsOf } from './strings.js';

let posTick = 0;           // seconds since the last position message

const applyEdit = msg => applyCell(msg.x, msg.y, msg.z, msg.id);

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
export function mpOnMessage(from, msg) {
  if (!isMessage(msg)) return;
  if (msg.t === 'pos' && isPos(msg)) {
    const n = isHost ? clientName(from, msg.n) : msg.n;
    moveGhost(from, msg, n);
    if (isHost) sendToClients(relayedPos(msg, from, n), from);
  } else if (msg.t === 'edit' && applyEdit(msg)) {
    if (isHost) sendToClients(relayedEdit(msg, from), from);
  } else if (isHost && msg.t === 'chat') {
    chatFromClient(from, msg.text);
  } else if (isHost && msg.t === 'hello' && typeof msg.n === 'string') {
    clientName(from, msg.n);
  }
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
  removeGhost(id);
  sendToClients({ t: 'leave', from: id, n: name });
  if (name !== undefined) chatLeft(name);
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
  else if (msg.t === 'joined' && typeof msg.n === 'string') chatJoined(shownName(msg.n));
  else if (msg.t === 'name' && typeof msg.n === 'string') takeRoomName(msg.n);
  else if (msg.t === 'beat' && isMessage(msg.rtts)) takeHostRtts(msg.rtts);
  else if (msg.t === 'bye') hostSaysBye();
}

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

function roomOver(saidBye) {
  const text = saidBye ? NET_TEXT.hostLeft : NET_TEXT.lost;
  chatNotice(text + ' ' + (roomWorldIn ? ROOM_OVER.keep : ROOM_OVER.keepPart));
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
