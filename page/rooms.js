// Rooms: a star of data connections around the room host.

import { worldSeed } from './terrain.js';
import { nick } from './names.js';
import { heartbeat, keepAlive, rttOf } from './heartbeat.js';
import { textsOf } from './strings.js';

export let peer = null;          // the local peer, set by startHost or joinHost
export let isHost = false;
export let roomCode = null;
export const peers = new Map();  // room host: client peer id -> open data connection
export let hostConn = null;      // client: the one connection to the room host
export let joinState = null;     // client: 'connecting', 'joined' or 'over'
let hostSaidBye = false;  // client: the room host closed the room
let hostSaidTooSlow = false;   // client: the room host let this page go, as it could not keep up

const hostId = code => 'blk-' + code;
export const ROOM_CODE = /^[0-9]{4}$/;

// What the room's messages make of what happens to the connections: set once
// by the module that reads and answers the messages.
const roomHooks = {
  fromClient(id, msg, chars) {},   // room host: a client's message, its JSON `chars` long
  fromHost(msg, chars) {},         // client: the room host's message
  clientOpened(conn) {},    // room host: a client's connection opened
  clientLeft(id) {},        // room host: a client is gone
  hostGone(told) {},        // client: the room is over for this page, as the status line tells
  roomOpened() {},          // room host: registered under its code
  joinEnded() {},           // client: out of the room, for whatever reason
  panelShown() {},          // the room panel was shown anew
};
export const setRoomHooks = hooks => { Object.assign(roomHooks, hooks); };

function drawRoomCode() {
  return String(1000 + Math.floor(Math.random() * 9000));
}

// Codes drawn before a room host gives up because each was taken.
const HOST_ATTEMPTS = 5;
// A data connection that has not opened by then never will: it is given up.
const CONNECT_TIMEOUT_MS = 15000;

// The room panel's status line.
export const NET_TEXT = textsOf('net');

// A self-hosted signalling service can stand in for the library's public
// one: the page address's query parameter `signal` holds its absolute
// http(s) address, as in ?signal=http%3A%2F%2F10.0.0.5%3A9000%2F. A value
// that cannot be used is refused, never quietly replaced by the public
// service. Answers the peer options ({} without the parameter), or null.
const SIGNAL_PORTS = { 'http:': 80, 'https:': 443 };

function signalOptions(search) {
  const value = new URLSearchParams(search).get('signal');
  if (value === null) return {};
  let url;
  try { url = new URL(value); } catch { return null; }
  const usable = Object.hasOwn(SIGNAL_PORTS, url.protocol) && url.hostname !== ''
    && url.username === '' && url.password === '' && url.search === '' && url.hash === '';
  if (!usable) return null;
  return {
    host: url.hostname,
    port: url.port === '' ? SIGNAL_PORTS[url.protocol] : Number(url.port),
    path: url.pathname,
    secure: url.protocol === 'https:',
  };
}

const signal = signalOptions(location.search);

function showNetPanel() {
  document.getElementById('net').style.display = 'block';
  document.getElementById('room').textContent = roomCode ?? '----';
  roomHooks.panelShown();
}

export function netStatus(text) {
  document.getElementById('netStatus').textContent = text;
}

// What a failure that the peer library reports means for the player.
function peerErrorText(type) {
  if (type === 'browser-incompatible') return NET_TEXT.noWebRTC;
  if (type === 'peer-unavailable') return NET_TEXT.noRoom;
  if (type === 'webrtc') return NET_TEXT.noConnection;
  return NET_TEXT.noSignal;
}

// Without the peer library `new Peer` throws here, before the game starts.
// Every other failure is told on the status line, and the game goes on alone.
export function startHost() {
  isHost = true;
  if (!signal) return refuseRoom();
  openRoom(1);
}

// Registers under a freshly drawn code. A code that another room holds is
// never shown as this one's: a new code is drawn, a few times over.
function openRoom(attempt) {
  roomCode = drawRoomCode();
  const own = peer = new Peer(hostId(roomCode), signal);
  showNetPanel();
  netStatus(NET_TEXT.connecting);
  own.on('open', () => {
    roomHooks.roomOpened();
    uiPlayers();
    netStatus(NET_TEXT.connected);
  });
  own.on('connection', admitPeer);
  own.on('error', err => {
    if (own !== peer) return;
    if (err.type === 'unavailable-id') {
      if (attempt < HOST_ATTEMPTS) return openRoom(attempt + 1);
      peer = roomCode = null;
      showNetPanel();
      netStatus(NET_TEXT.codesTaken);
    } else if (err.type !== 'webrtc' && err.type !== 'peer-unavailable') {
      // Those two concern one client's connection, not the room.
      netStatus(peerErrorText(err.type));
    }
  });
}

export function joinHost(code) {
  isHost = false;
  roomCode = code;
  if (!signal) return refuseRoom();
  peer = new Peer(undefined, signal);
  joinState = 'connecting';
  showNetPanel();
  netStatus(NET_TEXT.connecting);
  peer.on('open', connectToHost);
  peer.on('error', err => {
    // Once in the room, the signalling service is needed no more.
    if (joinState === 'joined') return;
    endJoin(peerErrorText(err.type));
    hostConn?.close();
  });
}

// Ordered and reliable: a place followed at once by a break of the same
// cell must arrive in that order, or the pages differ for good.
function connectToHost() {
  const conn = hostConn = peer.connect(hostId(roomCode), { serialization: 'json', reliable: true });
  const size = measureMessages(conn);
  conn.on('data', msg => roomHooks.fromHost(msg, size.chars));
  watchConnection(conn, () => {
    joinState = 'joined';
    netStatus(NET_TEXT.connected);
    conn.send({ t: 'hello', n: nick });
  }, () => (joinState === 'joined' ? hostGone() : endJoin(NET_TEXT.noConnection)));
}

// The room host said it closed the room ('bye'), or the connection ended
// otherwise (the room host vanished, went silent, or dropped this page):
// the game goes on alone on the world as this page has it.
function hostGone() {
  const told = hostSaidBye ? NET_TEXT.hostLeft : hostSaidTooSlow ? NET_TEXT.tooSlow : NET_TEXT.lost;
  endJoin(told);
  roomHooks.hostGone(told);
}

// The room host is letting this page go, as it could not keep up; the
// connection closes once the message's backlog has come.
export function hostDropsThis() {
  hostSaidTooSlow = true;
}

// The room host closed the room: its connection is closed from here.
export function hostSaysBye() {
  hostSaidBye = true;
  hostConn.close();
}

// The first failure is the one the player reads.
function endJoin(text) {
  if (joinState === 'over') return;
  joinState = 'over';
  netStatus(text);
  roomHooks.joinEnded();
}

// No peer is made, so the game goes on alone.
function refuseRoom() {
  showNetPanel();
  netStatus(NET_TEXT.badSignal);
}

// The one error of a connection that concerns a single message, not the
// connection: the peer library refuses to send a message of 16,300 bytes or
// more as JSON, and that message alone is lost.
const SEND_REFUSED = 'message-too-big';

// Calls opened when the connection opens, and ended once when it closes,
// fails, or has not opened within CONNECT_TIMEOUT_MS (it is closed then).
function watchConnection(conn, opened, ended) {
  let over = false;
  const end = () => {
    if (over) return;
    over = true;
    clearTimeout(timer);
    conn.close();
    ended();
  };
  const timer = setTimeout(end, CONNECT_TIMEOUT_MS);
  conn.on('open', () => {
    clearTimeout(timer);
    keepAlive(conn);
    opened();
  });
  conn.on('error', err => { if (err.type !== SEND_REFUSED) end(); });
  conn.on('close', end);
}

// The room host names the sender in every message it passes on, so a
// client's id must be short (the signalling service's own are 36
// characters); and only JSON connections carry nothing but whole messages
// (the library's other formats gather pieces of messages without a bound).
const PEER_ID_CHARS = 64;
const isFitClient = conn => conn.peer.length <= PEER_ID_CHARS && conn.serialization === 'json';

// A client counts from the moment its connection opens until it closes or
// fails; one that never opens is never counted, nor one that is not fit.
function admitPeer(conn) {
  const id = conn.peer;
  if (!isFitClient(conn)) return conn.close();
  watchConnection(conn, () => {
    addPeer(id, conn);
    // The seed before any cell: the client generates this world's terrain.
    conn.send({ t: 'hello', seed: worldSeed });
    roomHooks.clientOpened(conn);
  }, () => dropPeer(id, conn));
}

function addPeer(id, conn) {
  peers.set(id, conn);
  uiPlayers();
  const size = measureMessages(conn);
  conn.on('data', msg => roomHooks.fromClient(id, msg, size.chars));
}

// The length of each message's JSON text as it arrived, taken where the peer
// library reads it (a JSON connection's `parse`) just before it hands the
// message on; { chars } holds the last one's.
function measureMessages(conn) {
  const size = { chars: 0 }, parse = conn.parse;
  conn.parse = text => {
    size.chars = text.length;
    return parse(text);
  };
  return size;
}

function dropPeer(id, conn) {
  // A newer connection under the same id keeps its entry and figure.
  if (peers.get(id) !== conn) return;
  peers.delete(id);
  behindSince.delete(id);
  roomHooks.clientLeft(id);
  uiPlayers();
}

function uiPlayers() {
  document.getElementById('pc').textContent = String(1 + peers.size);
}

// A page's part in the room ends with the page. A page torn down with its
// connections still open only goes quiet, and the other side would never see
// them close; closing tells it at once. The room host says 'bye' first, so
// that its clients can tell a room closed from a connection lost, and closes
// each channel before the peer: a closing channel sends what it holds first,
// while closing the peer drops at once what is still on its way, 'bye'
// included. (A page that is going away may get neither out; its clients then
// find it silent.)
const LEAVE_FLUSH_MS = 200;

function leaveRoom() {
  if (!peer) return;
  const own = peer;
  if (!isHost) return own.destroy();
  sendToClients({ t: 'bye' });
  for (const conn of peers.values()) conn.dataChannel?.close();
  setTimeout(() => own.destroy(), LEAVE_FLUSH_MS);
}
addEventListener('pagehide', leaveRoom);

// Sends to every client connection but the one a message came from. A
// client that cannot keep up is let go of, told why, so that what waits for
// it stays bounded and nobody else waits for it: one with more than
// SLOW_CLIENT_BYTES waiting to go to it (below the 8 MiB past which the
// peer library starts to hold messages back without bound), or whose
// messages the library holds back already, for SLOW_CLIENT_MS on end. A
// burst that drains sooner (the room host's own sends) is no reason.
const SLOW_CLIENT_BYTES = 4 << 20, SLOW_CLIENT_MS = 15000;
const behindSince = new Map();   // client id -> when it was first seen behind, of those behind now

export function sendToClients(msg, except) {
  const now = performance.now();
  for (const [id, conn] of peers) {
    if (id === except) continue;
    if (keptBehind(id, conn, now)) dropSlowClient(id, conn);
    else conn.send(msg);
  }
}

function keptBehind(id, conn, now) {
  if (!(conn.dataChannel?.bufferedAmount > SLOW_CLIENT_BYTES || conn.bufferSize > 0)) {
    behindSince.delete(id);
    return false;
  }
  if (!behindSince.has(id)) behindSince.set(id, now);
  return now - behindSince.get(id) >= SLOW_CLIENT_MS;
}

// The word goes straight onto the channel, past what the peer library holds
// back, as the JSON text the library would send; then the channel is
// closed, not the connection: a closing channel still sends what it holds.
function dropSlowClient(id, conn) {
  try {
    conn.dataChannel.send(new TextEncoder().encode(JSON.stringify({ t: 'tooSlow' })));
  } catch {
    // A channel too full to take even this: the client finds the connection lost.
  }
  conn.dataChannel.close();
  dropPeer(id, conn);
}

export function mpBroadcast(msg) {
  if (!peer) return;
  if (isHost) sendToClients(msg);
  else if (hostConn?.open) hostConn.send(msg);
}

/* the heartbeat, with the round-trip times of the room host's clients */

// The room host's beats also carry the round-trip time of each of its
// clients (client id -> whole ms), so a client can tell how far every other
// player is through the room host: one small object a second.
function clientRtts() {
  const rtts = {};
  for (const [id, conn] of peers) {
    const rtt = rttOf(conn);
    if (rtt !== null) rtts[id] = Math.round(rtt);
  }
  return rtts;
}

export const roomBeat = () => heartbeat(isHost ? clientRtts() : undefined);
