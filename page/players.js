// The other players: their figures and name labels, the names the room host
// gives, and the player list with round-trip times.

import { cutChars } from './text.js';
import { scene } from './scene.js';
import { player } from './player.js';
import { NAME_CHARS, nick, shownName } from './names.js';
import { menuShown } from './menu.js';
import { HEARTBEAT_MS, rttOf } from './heartbeat.js';
import { hostConn, isHost, peer, peers, roomBeat } from './rooms.js';
import { makeAllowance, takeAllowance } from './allowance.js';
import { isAction } from './bindings.js';
import { onLanguage, textsOf } from './strings.js';

// Sender key -> figure. Keys are peer ids: on the room host each client's; on
// a client the room host's for its own messages, and the original sender's,
// which the room host names in `from`, for the messages it relays.
export const ghosts = new Map();

const PLAYERS_TEXT = textsOf('players');

// The name above a figure: a sprite with its own small canvas, drawn again
// only when the nickname changes, so a frame costs nothing more.
const LABEL_W = 512, LABEL_H = 64, LABEL_FONT = 'bold 34px Segoe UI, Inter, Arial, sans-serif';
const LABEL_HEIGHT = 0.32;  // world units; the width follows the canvas's shape
const LABEL_GAP = 0.35;     // between the top of the figure and the label's centre

function mkLabel() {
  const canvas = document.createElement('canvas');
  canvas.width = LABEL_W;
  canvas.height = LABEL_H;
  const texture = new THREE.CanvasTexture(canvas);
  const label = new THREE.Sprite(new THREE.SpriteMaterial({ map: texture, transparent: true, depthWrite: false }));
  label.scale.set(LABEL_HEIGHT * LABEL_W / LABEL_H, LABEL_HEIGHT, 1);
  label.position.y = player.size.y / 2 + LABEL_GAP;
  return label;
}

// Light text on the room panel's dark, rounded backing, as wide as the text.
function drawLabel(label, text) {
  const ctx = label.material.map.image.getContext('2d');
  ctx.clearRect(0, 0, LABEL_W, LABEL_H);
  ctx.font = LABEL_FONT;
  const w = Math.min(LABEL_W - 4, ctx.measureText(text).width + 28);
  ctx.fillStyle = 'rgba(0,0,0,.45)';
  ctx.beginPath();
  ctx.roundRect((LABEL_W - w) / 2, 4, w, LABEL_H - 8, 14);
  ctx.fill();
  ctx.fillStyle = '#eaf2ff';
  ctx.textAlign = 'center';
  ctx.textBaseline = 'middle';
  ctx.fillText(text, LABEL_W / 2, LABEL_H / 2, LABEL_W - 32);
  label.material.map.needsUpdate = true;
}

// A figure has the player's own size, and its player's name above it
// (`nick` holds what the player sent, `name` what is shown, `label` shows it).
function mkGhost(color = 0x55aaff) {
  const { x, y, z } = player.size;
  const ghost = new THREE.Mesh(new THREE.BoxGeometry(x, y, z), new THREE.MeshLambertMaterial({ color }));
  ghost.userData.nick = undefined;  // nothing sent yet: the first position names it
  ghost.userData.name = '';
  ghost.add(ghost.userData.label = mkLabel());
  scene.add(ghost);
  return ghost;
}

export function removeGhost(from) {
  const ghost = ghosts.get(from);
  if (!ghost) return;
  scene.remove(ghost);
  ghost.geometry.dispose();
  ghost.material.dispose();
  const { label } = ghost.userData;
  label.material.map.dispose();
  label.material.dispose();
  ghosts.delete(from);
  uiPlayerList();
}

export function removeAllGhosts() {
  for (const from of ghosts.keys()) removeGhost(from);
}

// Room host: the name each client goes by, unique in the room, made from the
// nickname it asked for: client id -> { asked, given, renames: its allowance of name changes }.
const roomNames = new Map();

const NAME_CHANGES_PER_SECOND = 1, NAME_CHANGES_BURST = 20;

export const givenName = id => roomNames.get(id)?.given;

// Answers the name the client went by, if it had one.
export function forgetRoomName(id) {
  const name = givenName(id);
  roomNames.delete(id);
  return name;
}

// The name a client asked for is worked out again only when it changes. The
// first name a client gets is when it counts as joined; a client that gets
// another name than it asked for is told it, and goes by it from then on.
export function nameFor(id, asked) {
  const known = roomNames.get(id);
  if (known?.asked === asked) return known.given;
  // A client may change its name NAME_CHANGES_BURST times at once, then
  // NAME_CHANGES_PER_SECOND: each change is answered and redrawn everywhere.
  const renames = known?.renames ?? makeAllowance(NAME_CHANGES_PER_SECOND, NAME_CHANGES_BURST);
  if (known && !takeAllowance(renames)) return known.given;
  const given = uniqueName(shownName(asked), id);
  roomNames.set(id, { asked, given, renames });
  if (given !== asked) peers.get(id)?.send({ t: 'name', n: given });
  return given;
}

// The name itself if no other player in the room goes by it (letter case
// aside), otherwise it with the lowest free number from 2 on, cut so that
// the whole stays within NAME_CHARS.
function uniqueName(name, id) {
  const taken = new Set([shownName(nick).toLowerCase()]);
  for (const [other, { given }] of roomNames) if (other !== id) taken.add(given.toLowerCase());
  let unique = name;
  for (let i = 2; taken.has(unique.toLowerCase()); i++) unique = cutChars(name, NAME_CHARS - String(i).length) + i;
  return unique;
}

// The box stands on the sender's feet (a checked position, isPos). The name
// n is looked at only when it differs from the last.
export function moveGhost(from, pos, n) {
  let ghost = ghosts.get(from);
  if (!ghost) ghosts.set(from, ghost = mkGhost());
  ghost.position.set(pos.x, pos.y + player.size.y / 2, pos.z);
  if (n !== ghost.userData.nick) nameGhost(ghost, n);
}

function nameGhost(ghost, n) {
  ghost.userData.nick = n;
  const name = shownName(n);
  if (name === ghost.userData.name) return;
  ghost.userData.name = name;
  drawLabel(ghost.userData.label, name);
  uiPlayerList();
}

// This page's player first, then the others in the order they appeared.
export function uiPlayerList() {
  const me = document.createElement('li');
  me.className = 'me';
  me.textContent = shownName(nick) + PLAYERS_TEXT.self;
  const others = [...ghosts].map(([from, ghost]) => {
    const li = document.createElement('li');
    li.textContent = ghost.userData.name;
    li.dataset.peer = from;
    return li;
  });
  playerList.replaceChildren(me, ...others);
  uiRtts();
}

/* round-trip times in the player list */

const playerList = document.getElementById('playerList');
onLanguage(() => { if (playerList.firstChild) uiPlayerList(); });   // a list shown, in the new language
let hostRtts = {};   // client: the room host's last word on its clients' times
export const takeHostRtts = rtts => { hostRtts = rtts; };

// The time to a player: on the room host, its own connection's; on a client,
// its own to the room host, plus, for another client, the room host's to it.
function rttTo(id) {
  if (isHost) return rttOf(peers.get(id));
  const toHost = rttOf(hostConn);
  if (toHost === null || id === hostConn.peer) return toHost;
  return Object.hasOwn(hostRtts, id) && typeof hostRtts[id] === 'number' ? toHost + hostRtts[id] : null;
}

// Kept as an attribute that the large list shows after each name, so the
// names themselves stay plain text and a new time rebuilds nothing.
function uiRtts() {
  for (const li of playerList.children) {
    if (li.dataset.peer === undefined) continue;
    const rtt = rttTo(li.dataset.peer);
    li.dataset.rtt = rtt === null ? '– ms' : Math.round(rtt) + ' ms';
  }
}

// One timer for the room: the heartbeat, then the times it keeps shown.
setInterval(() => {
  roomBeat();
  if (peer) uiRtts();
}, HEARTBEAT_MS);

// Holding Tab in the game shows the list large in the middle of the window.
export function playerListKey(code, e) {
  if (!isAction(code, 'players') || menuShown()) return;
  e.preventDefault();   // Tab moves no focus while the game has the keys
  showPlayerListLarge(true);
}

export const showPlayerListLarge = large => document.body.classList.toggle('tabHeld', large);
