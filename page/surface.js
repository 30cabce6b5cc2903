// What the page offers outside itself, on `window` under these names: the
// desktop program's calls into the page, and what tests, benchmarks and
// tools read. A value the page replaces is read through a getter, so it is
// always the one in force; the few a tool may set go through the page's own
// setter. Nothing else of the page is reachable from outside.

import { cam, canvas, renderer, scene } from './scene.js';
import { BLOCKS, CHD, CHH, CHW, COLORS, PICKABLE, columnGenerated, columnKey, getBlock, idx, key, schedule, setBlock, toBuild, world } from './world.js';
import { GROUND_RADIUS, ensureAround, heightAt, terrainAt, worldSeed } from './terrain.js';
import { faceDirs } from './mesher.js';
import { buildChunk, meshes, remeshTick, texturedBlocks } from './chunkmeshes.js';
import { setViewDistance, viewDistance } from './streaming.js';
import { collideAxis, fly, keys, move, player, setFly, stepUp } from './player.js';
import { nick } from './names.js';
import { pickerOpen, sel, selectSlot, slots, togglePicker } from './hotbar.js';
import { locked, look } from './pointer.js';
import { pick } from './editing.js';
import { readSlot, writeSlot } from './slots.js';
import { setPageLeaving } from './pacing.js';
import { changeCount, changeEntries, changedBlock } from './changes.js';
import { hostConn, isHost, joinHost, joinState, mpBroadcast, peer, peers, roomCode, startHost } from './rooms.js';
import { ghosts } from './players.js';
import { chatOpen, sayChat } from './chat.js';
import { lastBackup, leaveWorld, resetWorld, saveInFlight, saveWorld, savingWorld, worldDirty, worldId } from './saving.js';
import { chosenWorld, worldNotes, worlds, worldsReady } from './worlds.js';
import { roomWorldIn } from './roomworld.js';
import { isStarting, startLeaving } from './start.js';
import { droppedMessages, mpOnMessage, mpTick } from './messages.js';
import { settings, settingsLoaded, settingsOpen } from './settings.js';
import { lastFrame } from './frame.js';
import { TABLES } from './strings.js';
import { decodeWorldFile, encodeWorldFile } from './worldfile.js';

// The desktop program calls this when its window is to close, and closes
// once it settles (or after a few seconds): what is unsaved, and a save
// being packed, are saved at once, with a picture of the view for the list.
function saveBeforeClose() {
  setPageLeaving(true);
  startLeaving();
  return leaveWorld();
}

// The world's changes read as a map "x,y,z" -> block.
const changedCells = {
  get size() { return changeCount(); },
  get: k => changedBlock(...k.split(',').map(Number)),
  *keys() { for (const [k] of changeEntries()) yield k; },
  entries: changeEntries,
  [Symbol.iterator]: changeEntries,
};

const FIXED = {
  saveBeforeClose,
  // the world
  BLOCKS, COLORS, PICKABLE, CHW, CHH, CHD, RADIUS: GROUND_RADIUS, world, toBuild, meshes, changedCells,
  getBlock, setBlock, schedule, key, idx, columnKey, columnGenerated, ensureAround, heightAt, terrainAt,
  remeshTick, buildChunk, faceDirs, setViewDistance, resetWorld, saveWorld, worldsReady, readSlot, writeSlot,
  encodeWorldFile, decodeWorldFile,
  // the player and the controls
  player, look, keys, slots, collideAxis, stepUp, move, pick, setFly, selectSlot, togglePicker,
  scene, renderer, cam, canvas,
  // the room
  ghosts, peers, startHost, joinHost, mpBroadcast, mpOnMessage, mpTick, sayChat, droppedMessages,
  settingsLoaded, TEXT_TABLES: TABLES,
};

const LIVE = {
  fly: [() => fly, setFly],
  sel: [() => sel, selectSlot],
  pickerOpen: [() => pickerOpen, togglePicker],
  locked: [() => locked],
  viewDistance: [() => viewDistance, setViewDistance],
  texturedBlocks: [() => texturedBlocks],
  worldSeed: [() => worldSeed],
  worlds: [() => worlds],
  worldNotes: [() => worldNotes],
  lastBackup: [() => lastBackup],
  chosenWorld: [() => chosenWorld],
  savingWorld: [() => savingWorld],
  worldDirty: [() => worldDirty],
  worldId: [() => worldId],
  saveInFlight: [() => saveInFlight],
  settings: [() => settings],
  settingsOpen: [() => settingsOpen],
  chatOpen: [() => chatOpen],
  starting: [isStarting],
  nick: [() => nick],
  peer: [() => peer],
  isHost: [() => isHost],
  hostConn: [() => hostConn],
  roomCode: [() => roomCode],
  joinState: [() => joinState],
  roomWorldIn: [() => roomWorldIn],
  last: [() => lastFrame()],
};

Object.assign(window, FIXED);
for (const [name, [get, set]] of Object.entries(LIVE)) {
  Object.defineProperty(window, name, { get, set, enumerable: true, configurable: true });
}
