// The start of a game, as one flow: from the start menu, Solo and Host
// open the chosen world and then play it (alone, or as the room's host);
// Dołącz plays a room host's world. The page starts once: a game is left by
// closing the page, and once that begins nothing starts any more.

import { CLASSIC_SEED } from './terrain.js';
import { placeAtSpawn } from './player.js';
import { takeNick } from './names.js';
import { hideMenu, tellInMenu, typedCode, typedNick, typedWorld } from './menu.js';
import { requestLock } from './pointer.js';
import { ROOM_CODE, joinHost, startHost } from './rooms.js';
import { switchWorld } from './saving.js';
import { playChosenWorld, worldsReady } from './worlds.js';
import { text } from './strings.js';

// The stages, and which each may go on to. A world that fails to open goes
// back to the menu.
const NEXT_STAGES = {
  menu: ['opening', 'joining', 'leaving'],
  opening: ['solo', 'hosting', 'menu', 'leaving'],
  solo: ['leaving'],
  hosting: ['leaving'],
  joining: ['leaving'],
  leaving: [],
};
let stage = 'menu';

export const startStage = () => stage;
export const isStarting = () => stage === 'opening';

// Moves on to `next` if the stage in force allows it; answers whether it did.
function moveTo(next) {
  if (!NEXT_STAGES[stage].includes(next)) return false;
  stage = next;
  return true;
}

// The page is going away (closed, or the program's window closing).
export const startLeaving = () => moveTo('leaving');
addEventListener('pagehide', startLeaving);

function startGame() {
  hideMenu();
  placeAtSpawn();
  requestLock();
}

// The saved world is in place before the player is set on the ground, so a
// building at the spawn never swallows them; a room opens only then.
export async function startOwnWorld(hosting) {
  if (!moveTo('opening')) return;
  try {
    takeNick(typedNick());
    await worldsReady;
    const { name, seedText } = typedWorld();
    await playChosenWorld(name, seedText);
    // The page may have begun to go away meanwhile.
    if (stage !== 'opening') return;
    if (hosting) startHost();
  } catch (e) {
    moveTo('menu');
    throw e;
  }
  moveTo(hosting ? 'hosting' : 'solo');
  startGame();
}

// A client plays the room host's world: the classic terrain until the room
// host's greeting names the seed. Without the peer library joinHost throws,
// and the menu stays.
function joinRoom() {
  if (stage !== 'menu') return;
  const code = typedCode();
  if (!ROOM_CODE.test(code)) return tellInMenu(text('badCode'));
  takeNick(typedNick());
  switchWorld(CLASSIC_SEED);
  joinHost(code);
  moveTo('joining');
  startGame();
}

document.getElementById('btnSolo').addEventListener('click', () => startOwnWorld(false));
document.getElementById('btnHost').addEventListener('click', () => startOwnWorld(true));
document.getElementById('btnJoin').addEventListener('click', joinRoom);
