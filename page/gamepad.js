// Gamepads of the standard mapping, read once a frame beside the keyboard
// and mouse: the left stick walks, the right stick looks, the buttons do the
// game's actions. A pad that comes or goes is told in a notice.

import { flyPress, holdAction, setPadWalk } from './player.js';
import { padLook, turnBy } from './pointer.js';
import { pickerOpen, stepSlot } from './hotbar.js';
import { edit } from './editing.js';
import { showPlayerListLarge } from './players.js';
import { chatNotice, chatOpen } from './chat.js';
import { menuShown } from './menu.js';
import { settingsOpen, toggleSettings } from './settings.js';
import { textsOf } from './strings.js';

const PAD_TEXT = textsOf('pad');

// Buttons and axes of the standard mapping.
const A = 0, B = 1, LB = 4, RB = 5, LT = 6, RT = 7, BACK = 8, START = 9;
const LEFT_X = 0, LEFT_Y = 1, RIGHT_X = 2, RIGHT_Y = 3;
const BUTTONS = 17;
// Sticks rest a little off centre; triggers count as pressed past half way.
const DEAD_ZONE = 0.15, TRIGGER_PRESSED = 0.5;
const MAX_PADS = 4;

// What each button does when it goes down while the game has the controls.
const PRESSED = {
  [A]: flyPress,
  [LT]: () => edit('place'),
  [RT]: () => edit('break'),
  [LB]: () => stepSlot(-1),
  [RB]: () => stepSlot(1),
};
// Actions held as long as their button is.
const HELD = { [A]: 'jump', [B]: 'descend' };
const HELD_BUTTONS = [A, B];

const wasDown = new Uint8Array(MAX_PADS * BUTTONS);   // each pad's buttons at the last poll
const padNames = new Array(MAX_PADS).fill(null);      // the id of the pad at each index, null when none

const deadZone = v => (Math.abs(v) < DEAD_ZONE ? 0 : v);
const isDown = button => button !== undefined && (button.pressed || button.value > TRIGGER_PRESSED);

// A pad came or went at `index`.
function notePad(index, pad) {
  const name = pad ? pad.id : null;
  if (name === padNames[index]) return;
  if (padNames[index] !== null) chatNotice(PAD_TEXT.lost.replace('{p}', padNames[index]));
  if (name !== null) chatNotice(PAD_TEXT.connected.replace('{p}', name));
  padNames[index] = name;
  // A pad lost with Back down leaves the player list as it was before.
  if (name === null && wasDown[index * BUTTONS + BACK] === 1) showPlayerListLarge(false);
  wasDown.fill(0, index * BUTTONS, (index + 1) * BUTTONS);
}

// Start is heard in the game and in the settings panel alike; the other
// buttons and the sticks only while nothing else has the controls.
function readPad(index, pad, dt, playing) {
  const base = index * BUTTONS, buttons = pad.buttons, axes = pad.axes;
  for (let b = 0; b < BUTTONS; b++) {
    const down = isDown(buttons[b]), was = wasDown[base + b] === 1;
    wasDown[base + b] = down ? 1 : 0;
    if (down === was) continue;
    if (b === START) {
      if (down && !chatOpen && !menuShown()) toggleSettings();
    } else if (b === BACK) {
      showPlayerListLarge(down && playing);
    } else if (down && playing) {
      PRESSED[b]?.();
    }
  }
  for (let i = 0; i < HELD_BUTTONS.length; i++) holdAction(HELD[HELD_BUTTONS[i]], playing && wasDown[base + HELD_BUTTONS[i]] === 1);
  if (!playing) return;
  setPadWalk(deadZone(axes[LEFT_X] ?? 0), -deadZone(axes[LEFT_Y] ?? 0));
  const step = padLook.speed * dt, up = padLook.invert ? -1 : 1;
  const right = deadZone(axes[RIGHT_X] ?? 0), down = deadZone(axes[RIGHT_Y] ?? 0) * up;
  if (right !== 0 || down !== 0) turnBy(right * step, down * step);
}

// Called by the frame loop before the player moves; dt in seconds. The
// first usable pad plays; the others are only told as they come and go.
export function pollPads(dt) {
  if (!navigator.getGamepads) return;
  const pads = navigator.getGamepads();
  const playing = !menuShown() && !settingsOpen && !chatOpen && !pickerOpen;
  let player = -1;
  for (let i = 0; i < MAX_PADS; i++) {
    const pad = pads[i];
    const usable = pad && pad.connected && pad.mapping === 'standard' ? pad : null;
    notePad(i, usable);
    if (usable && player < 0) player = i;
  }
  setPadWalk(0, 0);
  if (player >= 0) readPad(player, pads[player], dt, playing);
  else for (let i = 0; i < HELD_BUTTONS.length; i++) holdAction(HELD[HELD_BUTTONS[i]], false);
}
