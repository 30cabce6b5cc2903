// The start of a game: Solo, Host or Dołącz from the start menu.

import { CLASSIC_SEED } from './terrain.js';
import { placeAtSpawn } from './player.js';
import { takeNick } from './names.js';
import { hideMenu, tellInMenu, typedCode, typedNick, typedWorld } from './menu.js';
import { requestLock } from './pointer.js';
import { ROOM_CODE, joinHost, startHost } from './rooms.js';
import { switchWorld } from './saving.js';
import { playChosenWorld, worldsReady } from './worlds.js';
import { text } from './strings.js';

let starting = false;   // Solo or Host was pressed: the saved world is on its way
export const isStarting = () => starting;

function startGame() {
  hideMenu();
  placeAtSpawn();
  requestLock();
}

// The saved world is in place before the player is set on the ground, so a
// building at the spawn never swallows them; a room opens only then.
export async function startOwnWorld(hosting) {
  if (starting) return;
  starting = true;
  try {
    takeNick(typedNick());
    await worldsReady;
    const { name, seedText } = typedWorld();
    await playChosenWorld(name, seedText);
    if (hosting) startHost();
    startGame();
  } finally {
    starting = false;
  }
}

// A client plays the room host's world: the classic terrain until the room
// host's greeting names the seed.
function joinRoom() {
  const code = typedCode();
  if (!ROOM_CODE.test(code)) return tellInMenu(text('badCode'));
  takeNick(typedNick());
  switchWorld(CLASSIC_SEED);
  joinHost(code);
  startGame();
}

document.getElementById('btnSolo').addEventListener('click', () => startOwnWorld(false));
document.getElementById('btnHost').addEventListener('click', () => startOwnWorld(true));
document.getElementById('btnJoin').addEventListener('click', joinRoom);
