// The player's settings: the panel that changes them, the slot that keeps
// them, and applying each one at once. Until the player changes one, the
// game plays exactly as it does without settings.

import { reasonOf } from './text.js';
import { cam, setFieldOfView } from './scene.js';
import { loadAtlas } from './atlas.js';
import { setTexturedBlocks, texturedBlocks } from './chunkmeshes.js';
import { setViewDistance, viewDistance } from './streaming.js';
import { worldStatus } from './status.js';
import { pickerOpen } from './hotbar.js';
import { locked, look, padLook, requestLock, setPadInvert, setPadSpeed, setSensitivity } from './pointer.js';
import { readSlot, savesInUse, writeSlot } from './slots.js';
import { chatOpen } from './chat.js';
import { frameRateShown, showFrameRate } from './framerate.js';
import { bindingTable, isAction, loadBindings } from './bindings.js';
import { setLanguage, textsOf } from './strings.js';
import { setEffectsVolume, setVolume, showCaptions } from './sound.js';

const SETTINGS_SLOT = 'settings';
const SETTINGS_TEXT = textsOf('settings');
const DEFAULT_SENSITIVITY = look.sens;

// The atlas loads the first time textures are turned on; until its tiles are
// in, they show their blocks' flat colours.
function showTexturedBlocks(on) {
  setTexturedBlocks(on);
  if (on) loadAtlas().catch(e => worldStatus(SETTINGS_TEXT.texturesFailed + reasonOf(e)));
}

// Every text of the menus, chat, hotbar and notices scales with the page's
// text size (the style sheet's --ts).
const setTextSize = percent => { document.documentElement.style.setProperty('--ts', String(percent / 100)); };

// Each setting, under the id of its control: its value when none is stored
// (the game as it stands at load), how it takes effect, and how the panel
// shows a number.
const SETTINGS = {
  viewDistance: { initial: viewDistance, apply: setViewDistance, shown: v => String(v) },
  mouseSensitivity: { initial: look.sens, apply: setSensitivity, shown: v => (v / DEFAULT_SENSITIVITY).toFixed(1) + '×' },
  fieldOfView: { initial: cam.fov, apply: setFieldOfView, shown: v => v + '°' },
  texturedBlocks: { initial: texturedBlocks, apply: showTexturedBlocks },
  fpsCounter: { initial: frameRateShown, apply: showFrameRate },
  padSpeed: { initial: padLook.speed, apply: setPadSpeed, shown: v => (v / padLook.speed).toFixed(1) + '×' },
  padInvert: { initial: padLook.invert, apply: setPadInvert },
  volume: { initial: 80, apply: setVolume, shown: v => v + ' %' },
  effectsVolume: { initial: 100, apply: setEffectsVolume, shown: v => v + ' %' },
  captions: { initial: false, apply: showCaptions },
  textSize: { initial: 100, apply: setTextSize, shown: v => v + ' %' },
  language: { initial: 'pl', apply: setLanguage },
};
export const settings = {};   // the values in force, by name
const settingsPanel = document.getElementById('settings');
const settingControls = Object.fromEntries(Object.keys(SETTINGS).map(name => [name, document.getElementById(name)]));

// Whether a value is one its control could give: a boolean for a check box,
// one of its options for a list, a number on the slider's steps between its
// ends for a slider.
function fitsControl(control, v) {
  if (control.type === 'checkbox') return typeof v === 'boolean';
  if (control.tagName === 'SELECT') return [...control.options].some(option => option.value === v);
  if (typeof v !== 'number' || !Number.isFinite(v)) return false;
  const min = Number(control.min), max = Number(control.max), steps = (v - min) / Number(control.step);
  return v >= min && v <= max && Math.abs(steps - Math.round(steps)) < 1e-6;
}

function showSetting(name) {
  const control = settingControls[name], v = settings[name];
  if (control.type === 'checkbox') control.checked = v;
  else control.value = String(v);
  const shown = SETTINGS[name].shown;
  if (shown) settingsPanel.querySelector(`output[for=${name}]`).textContent = shown(v);
}

function applySetting(name, v) {
  settings[name] = v;
  SETTINGS[name].apply(v);
  showSetting(name);
}

for (const [name, setting] of Object.entries(SETTINGS)) applySetting(name, setting.initial);
settings.bindings = bindingTable();

/* keeping them */

let settingsTouched = false;     // the player changed one since the page loaded
let settingsWrite = null;        // the write under way
let settingsWriteAgain = false;  // changed again while it was under way

// A stored value that is not one its control could give is passed over, and
// its setting keeps its default, without troubling the player: so is a slot
// that cannot be read or parsed at all. A change the player made before the
// slot was read wins over it.
async function loadSettings() {
  let stored;
  try {
    stored = JSON.parse(await readSlot(SETTINGS_SLOT));
  } catch {
    return;
  }
  if (typeof stored !== 'object' || stored === null || settingsTouched) return;
  for (const name of Object.keys(SETTINGS)) {
    if (Object.hasOwn(stored, name) && fitsControl(settingControls[name], stored[name])) applySetting(name, stored[name]);
  }
  loadBindings(stored.bindings);
  settings.bindings = bindingTable();
}
export const settingsLoaded = loadSettings();

// One write at a time; changes made meanwhile go in one more write after it.
// While another copy of the program writes the slots, settings hold for this
// game only.
function saveSettings() {
  if (savesInUse()) return;
  if (settingsWrite) {
    settingsWriteAgain = true;
    return;
  }
  settingsWrite = writeSlot(SETTINGS_SLOT, JSON.stringify(settings))
    .catch(e => worldStatus(SETTINGS_TEXT.saveFailed + reasonOf(e)))
    .finally(() => {
      settingsWrite = null;
      if (settingsWriteAgain) {
        settingsWriteAgain = false;
        saveSettings();
      }
    });
}

function controlChanged(name) {
  const control = settingControls[name];
  const v = control.type === 'checkbox' ? control.checked : control.tagName === 'SELECT' ? control.value : control.valueAsNumber;
  if (!fitsControl(control, v) || v === settings[name]) return;
  settingsTouched = true;
  applySetting(name, v);
  saveSettings();
}

// The key section changed a binding or put them all back.
export function bindingsChanged() {
  settingsTouched = true;
  settings.bindings = bindingTable();
  saveSettings();
}

for (const [name, control] of Object.entries(settingControls)) {
  control.addEventListener('input', () => controlChanged(name));
  control.addEventListener('change', () => controlChanged(name));
}

/* the panel */

export let settingsOpen = false;
let focusBeforeSettings = null;
let lockedBeforeSettings = false;

// The pointer is freed for the panel, and focus goes back where it was after.
function openSettings() {
  settingsOpen = true;
  focusBeforeSettings = document.activeElement;
  lockedBeforeSettings = locked;
  settingsPanel.style.display = 'flex';
  if (locked) document.exitPointerLock();
  settingControls.viewDistance.focus();
}

// The pointer is taken again only after a key or click that gives the page
// the right to (Escape does not).
function closeSettings(relock) {
  settingsOpen = false;
  settingsPanel.style.display = 'none';
  focusBeforeSettings?.focus();
  if (relock && lockedBeforeSettings) requestLock();
}

// Tab and Shift+Tab walk the panel's controls round, never out of it.
function keepFocusInside(e) {
  const stops = settingsPanel.querySelectorAll('input, select, button'), first = stops[0], last = stops[stops.length - 1];
  const inside = settingsPanel.contains(document.activeElement);
  if (inside && document.activeElement !== (e.shiftKey ? first : last)) return;
  e.preventDefault();
  (e.shiftKey ? last : first).focus();
}

// O opens the panel, unless the player is typing, chatting or picking a
// block. While it is open it has the keyboard: O or Escape closes it, Tab
// stays inside it, its controls take their own keys, and no key reaches the
// game. Answers whether the key was the panel's.
export function settingsKey(e, typing) {
  if (!settingsOpen) {
    if (!isAction(e.code, 'settings') || typing || chatOpen || pickerOpen) return false;
    e.preventDefault();
    openSettings();
    return true;
  }
  const own = isAction(e.code, 'settings');
  if (own || e.code === 'Escape') closeSettings(own);
  else if (e.code === 'Tab') keepFocusInside(e);
  return true;
}

// A gamepad's Start button opens and closes the panel.
export function toggleSettings() {
  if (settingsOpen) closeSettings(true);
  else openSettings();
}

document.getElementById('btnSettings').addEventListener('click', openSettings);
document.getElementById('settingsClose').addEventListener('click', () => closeSettings(true));
