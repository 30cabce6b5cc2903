// The "Sterowanie" section of the settings panel: a button per action
// showing its key, pressed to take the next key or mouse button instead.

import { ACTIONS, CANCEL_KEY, bind, codeOf, mouseCode, onBindings, resetBindings } from './bindings.js';
import { fillIn } from './text.js';
import { onLanguage, text } from './strings.js';
import { bindingsChanged } from './settings.js';

const bindList = document.getElementById('bindList');
const bindMessage = document.getElementById('bindMessage');
const buttons = new Map();   // action -> its button
let capturing = null;        // the action waiting for its new key
let layoutMap = null;        // code -> the printed key, where the platform tells it

// The printed key of the player's layout, a name for keys that print
// nothing, else the code itself.
export function keyLabel(code) {
  if (code.startsWith('Mouse')) return text('mouse' + code.slice(5));
  const named = text('key' + code);
  if (named !== undefined) return named;
  const printed = layoutMap?.get(code);
  if (printed) return printed.toUpperCase();
  return code.replace(/^(Key|Digit)/, '');
}

function showBindings() {
  for (const [action, button] of buttons) {
    button.textContent = action === capturing ? text('bindWaiting') : keyLabel(codeOf(action));
    button.setAttribute('aria-pressed', String(action === capturing));
  }
}

function buildRows() {
  bindList.replaceChildren();
  for (const action of ACTIONS) {
    const row = document.createElement('label');
    row.className = 'bind';
    const name = document.createElement('span');
    name.textContent = text('action_' + action);
    const button = document.createElement('button');
    button.id = 'bind-' + action;
    button.type = 'button';
    button.addEventListener('click', () => startCapture(action));
    row.append(name, button);
    bindList.appendChild(row);
    buttons.set(action, button);
  }
  showBindings();
}

function startCapture(action) {
  capturing = action;
  bindMessage.textContent = fillIn(text('bindPress'), { action: text('action_' + action) });
  showBindings();
}

// The chosen key goes on the action; the player is told plainly what
// happened to the action that had it.
function finishCapture(code) {
  const action = capturing;
  capturing = null;
  const { result, others } = bind(action, code);
  const values = {
    action: text('action_' + action), key: keyLabel(code),
    others: others.map(a => text('action_' + a)).join(', '), old: others.length ? keyLabel(codeOf(others[0])) : '',
  };
  bindMessage.textContent = fillIn(text('bind_' + result), values);
  if (result === 'refused' || result === 'same') showBindings();
  if (result === 'bound' || result === 'swapped') bindingsChanged();
}

// While a button waits, the next key is its own, whatever else it means;
// Escape cancels. Answers whether the key was taken.
export function captureKey(e) {
  if (capturing === null) return false;
  e.preventDefault();
  e.stopPropagation();
  if (e.code === CANCEL_KEY) {
    capturing = null;
    bindMessage.textContent = text('bindCancelled');
    showBindings();
  } else {
    finishCapture(e.code);
  }
  return true;
}

// A mouse button pressed while a button waits is bound as a key would be.
addEventListener('mousedown', e => {
  if (capturing === null) return;
  e.preventDefault();
  e.stopPropagation();
  finishCapture(mouseCode(e.button));
}, true);

document.getElementById('bindReset').addEventListener('click', () => {
  capturing = null;
  resetBindings();
  bindMessage.textContent = text('bindReset');
  bindingsChanged();
});

// Bindings loaded from the slot, changed or put back show at once.
onBindings(showBindings);

// The labels of the player's layout, where the platform gives them.
navigator.keyboard?.getLayoutMap?.().then(map => {
  layoutMap = map;
  showBindings();
}, () => {});

onLanguage(buildRows);
buildRows();
