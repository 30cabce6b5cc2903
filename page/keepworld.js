// Keeping a room's world after its room host is gone: the world as this
// page has it becomes a world of the player's own, first in the world list,
// on the room's seed, and what the player does next is saved into it.

import { fillIn, reasonOf } from './text.js';
import { worldSeed } from './terrain.js';
import { worldStatus } from './status.js';
import { savesInUse } from './slots.js';
import { roomCode } from './rooms.js';
import { WORLD_TEXT, saveWorldAs } from './saving.js';
import { addWorld, newWorldEntry } from './worlds.js';
import { showWorlds } from './worldmenu.js';
import { textsOf } from './strings.js';

const KEEP_TEXT = textsOf('keep');

const keepWorldButton = document.getElementById('btnKeepWorld');
let keptWorld = null;   // the entry being kept: a second try writes the same world

export function offerKeepWorld() {
  keepWorldButton.style.display = 'block';
  keepWorldButton.disabled = false;
}

// Answers the world's entry once the world and the list naming it are
// written; a failure is told and the button offered again, with nothing lost.
async function keepRoomWorld() {
  if (savesInUse()) return worldStatus(WORLD_TEXT.inUse);
  keepWorldButton.disabled = true;
  worldStatus(KEEP_TEXT.keeping);
  keptWorld ??= newWorldEntry(fillIn(KEEP_TEXT.name, { code: roomCode ?? '----' }), worldSeed);
  const failure = await saveWorldAs(keptWorld) ?? await addWorld(keptWorld);
  if (failure) {
    worldStatus(KEEP_TEXT.failed + reasonOf(failure));
    keepWorldButton.disabled = false;
    return null;
  }
  showWorlds();
  worldStatus(fillIn(KEEP_TEXT.kept, { name: keptWorld.name }));
  keepWorldButton.style.display = 'none';
  return keptWorld;
}

keepWorldButton.addEventListener('click', keepRoomWorld);
