// Every text the page shows, one table per language, and the language in
// force. The document's own texts name their entry in data-text (content),
// data-placeholder, data-title and data-label (aria-label).

const PL = {
  controlsTitle: 'Sterowanie',
  bindReset: 'Przywrócono domyślne klawisze.',
  bindResetButton: 'Przywróć domyślne',
  bindWaiting: 'Naciśnij…',
  bindPress: '„{action}”: naciśnij nowy klawisz albo przycisk myszy (Esc anuluje).',
  bindCancelled: 'Anulowano — klawisz bez zmian.',
  bind_bound: '„{action}”: {key}.',
  bind_swapped: '„{action}”: {key}. Ten klawisz miał(o) „{others}”, które dostaje {old}.',
  bind_refused: 'Tego klawisza nie można przypisać do „{action}”.',
  bind_same: '„{action}” ma już {key}.',
  action_forward: 'Do przodu', action_back: 'Do tyłu', action_left: 'W lewo', action_right: 'W prawo',
  action_jump: 'Skok', action_descend: 'W dół / bieg', action_fly: 'Latanie (3× szybko)',
  action_break: 'Niszcz', action_place: 'Stawiaj', action_pick: 'Weź blok',
  action_hotbar1: 'Pasek 1', action_hotbar2: 'Pasek 2', action_hotbar3: 'Pasek 3', action_hotbar4: 'Pasek 4',
  action_hotbar5: 'Pasek 5', action_hotbar6: 'Pasek 6', action_hotbar7: 'Pasek 7', action_hotbar8: 'Pasek 8',
  action_hotbar9: 'Pasek 9',
  action_picker: 'Wybór bloku', action_chat: 'Czat', action_players: 'Lista graczy', action_settings: 'Ustawienia',
  action_screenshot: 'Zrzut ekranu',
  mouse0: 'LPM', mouse1: 'ŚPM', mouse2: 'PPM', mouse3: 'Mysz 4', mouse4: 'Mysz 5',
  keySpace: 'Spacja', keyShiftLeft: 'Lewy Shift', keyShiftRight: 'Prawy Shift', keyControlLeft: 'Lewy Ctrl',
  keyControlRight: 'Prawy Ctrl', keyAltLeft: 'Lewy Alt', keyAltRight: 'Prawy Alt', keyTab: 'Tab', keyEnter: 'Enter',
  keyBackspace: 'Backspace', keyArrowUp: '↑', keyArrowDown: '↓', keyArrowLeft: '←', keyArrowRight: '→',
};

const EN = {
  controlsTitle: 'Controls',
  bindReset: 'Default keys restored.',
  bindResetButton: 'Restore defaults',
  bindWaiting: 'Press…',
  bindPress: '“{action}”: press the new key or mouse button (Esc cancels).',
  bindCancelled: 'Cancelled — key unchanged.',
  bind_bound: '“{action}”: {key}.',
  bind_swapped: '“{action}”: {key}. That key was “{others}”’s, which now gets {old}.',
  bind_refused: 'That key cannot be bound to “{action}”.',
  bind_same: '“{action}” already has {key}.',
  action_forward: 'Forward', action_back: 'Back', action_left: 'Left', action_right: 'Right',
  action_jump: 'Jump', action_descend: 'Down / sprint', action_fly: 'Fly (3× quickly)',
  action_break: 'Break', action_place: 'Place', action_pick: 'Pick block',
  action_hotbar1: 'Hotbar 1', action_hotbar2: 'Hotbar 2', action_hotbar3: 'Hotbar 3', action_hotbar4: 'Hotbar 4',
  action_hotbar5: 'Hotbar 5', action_hotbar6: 'Hotbar 6', action_hotbar7: 'Hotbar 7', action_hotbar8: 'Hotbar 8',
  action_hotbar9: 'Hotbar 9',
  action_picker: 'Block picker', action_chat: 'Chat', action_players: 'Player list', action_settings: 'Settings',
  action_screenshot: 'Screenshot',
  mouse0: 'LMB', mouse1: 'MMB', mouse2: 'RMB', mouse3: 'Mouse 4', mouse4: 'Mouse 5',
  keySpace: 'Space', keyShiftLeft: 'Left Shift', keyShiftRight: 'Right Shift', keyControlLeft: 'Left Ctrl',
  keyControlRight: 'Right Ctrl', keyAltLeft: 'Left Alt', keyAltRight: 'Right Alt', keyTab: 'Tab', keyEnter: 'Enter',
  keyBackspace: 'Backspace', keyArrowUp: '↑', keyArrowDown: '↓', keyArrowLeft: '←', keyArrowRight: '→',
};

export const TABLES = { pl: PL, en: EN };
export const LANGUAGES = Object.keys(TABLES);
const ATTRIBUTES = [['placeholder', 'placeholder'], ['title', 'title'], ['label', 'aria-label']];

let language = 'pl';
const listeners = [];   // told after the language changes, to write their texts again

export const text = name => TABLES[language][name];
export const onLanguage = fn => { listeners.push(fn); };

// The document's own texts, then every part that wrote texts of its own.
export function setLanguage(next) {
  language = next;
  document.documentElement.lang = next;
  for (const el of document.querySelectorAll('[data-text]')) el.textContent = text(el.dataset.text);
  for (const [data, attribute] of ATTRIBUTES) {
    for (const el of document.querySelectorAll(`[data-${data}]`)) el.setAttribute(attribute, text(el.dataset[data]));
  }
  for (const fn of listeners) fn();
}
