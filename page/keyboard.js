// The one keyboard listener of the game: each key goes to the first part of
// the page that takes it.

import { flyTap, holdKey, releaseAllKeys, releaseKey } from './player.js';
import { pickerKey, selectDigit } from './hotbar.js';
import { playerListKey, showPlayerListLarge } from './players.js';
import { chatKey } from './chat.js';
import { worldListKey } from './worldmenu.js';
import { settingsKey } from './settings.js';

// Keys typed into a text field are the field's: they neither move the
// player nor toggle fly mode, the picker or the hotbar selection, and keep
// their own meaning there (a space, the caret moved by the arrows).
const isEditable = t => t instanceof HTMLElement && (t.isContentEditable || t.matches('input, textarea, select'));

addEventListener('keydown', e => {
  const typing = isEditable(e.target);
  if (settingsKey(e, typing)) return;
  if (typing) return;
  if (worldListKey(e)) return;
  holdKey(e);
  flyTap(e);
  selectDigit(e);
  pickerKey(e);
  chatKey(e);
  playerListKey(e);
});
// A key released anywhere is no longer held, wherever it went down.
addEventListener('keyup', e => {
  releaseKey(e.code);
  if (e.code === 'Tab') showPlayerListLarge(false);
});
// Keys held when the window loses the keyboard are never reported released.
addEventListener('blur', () => {
  releaseAllKeys();
  showPlayerListLarge(false);
});
