// The one keyboard listener of the game, and the mouse buttons pressed on
// the view: each key or button goes to the first part of the page that takes
// it, by the action bound to it.

import { flyTap, holdKey, releaseAllKeys, releaseKey } from './player.js';
import { hotbarKey, pickerKey } from './hotbar.js';
import { playerListKey, showPlayerListLarge } from './players.js';
import { chatKey } from './chat.js';
import { worldListKey } from './worldmenu.js';
import { settingsKey } from './settings.js';
import { captureKey } from './keysection.js';
import { editKey } from './editing.js';
import { screenshotKey } from './screenshot.js';
import { isAction, mouseCode } from './bindings.js';
import { canvas } from './scene.js';

// Keys typed into a text field are the field's: they neither move the
// player nor toggle fly mode, the picker or the hotbar selection, and keep
// their own meaning there (a space, the caret moved by the arrows).
const isEditable = t => t instanceof HTMLElement && (t.isContentEditable || t.matches('input, textarea, select'));

// A key or mouse button of the game, by its code.
function press(code, e) {
  holdKey(code, e);
  flyTap(code);
  hotbarKey(code);
  pickerKey(code);
  editKey(code);
  chatKey(code, e);
  playerListKey(code, e);
  screenshotKey(code, e);
}

function release(code) {
  releaseKey(code);
  if (isAction(code, 'players')) showPlayerListLarge(false);
}

addEventListener('keydown', e => {
  if (captureKey(e)) return;
  const typing = isEditable(e.target);
  if (settingsKey(e, typing)) return;
  if (typing) return;
  if (worldListKey(e)) return;
  press(e.code, e);
});
// A key released anywhere is no longer held, wherever it went down.
addEventListener('keyup', e => release(e.code));
canvas.addEventListener('mousedown', e => press(mouseCode(e.button), e));
addEventListener('mouseup', e => release(mouseCode(e.button)));
// Keys held when the window loses the keyboard are never reported released.
addEventListener('blur', () => {
  releaseAllKeys();
  showPlayerListLarge(false);
});
