// Which physical key (KeyboardEvent.code) or mouse button ('Mouse' and the
// button number) does each action of the game. The one table the keyboard,
// the mouse, the player, the hotbar and the chat read.

export const HOTBAR_ACTIONS = ['hotbar1', 'hotbar2', 'hotbar3', 'hotbar4', 'hotbar5', 'hotbar6', 'hotbar7', 'hotbar8', 'hotbar9'];

// The keys of the game before bindings could be changed. Flying is toggled by
// three quick presses of its key, so it shares the space bar with jumping.
export const DEFAULT_BINDINGS = Object.freeze({
  forward: 'KeyW', back: 'KeyS', left: 'KeyA', right: 'KeyD',
  jump: 'Space', descend: 'ShiftLeft', fly: 'Space',
  break: 'Mouse0', place: 'Mouse2', pick: 'Mouse1',
  ...Object.fromEntries(HOTBAR_ACTIONS.map((a, i) => [a, `Digit${i + 1}`])),
  picker: 'KeyE', chat: 'KeyT', players: 'Tab', settings: 'KeyO', screenshot: 'F2',
});
export const ACTIONS = Object.keys(DEFAULT_BINDINGS);

// The only two actions that may share a key: a press jumps, three toggle flying.
const SHARING = new Set(['jump', 'fly']);
// Escape always cancels and closes, whatever the bindings say.
export const CANCEL_KEY = 'Escape';
// What a keydown or a mouse button can report: a code is letters and digits
// starting with a capital (KeyW, Digit1, ShiftLeft, F2, IntlBackslash).
const BINDABLE = /^(?:Mouse[0-4]|(?!Mouse)[A-Z][A-Za-z0-9]{0,31})$/;

const bound = { ...DEFAULT_BINDINGS };
const listeners = [];   // told after every change of the table

export const onBindings = fn => { listeners.push(fn); };
const changed = () => { for (const fn of listeners) fn(); };

export const codeOf = action => bound[action];
export const isAction = (code, action) => bound[action] === code;
export const bindingTable = () => ({ ...bound });
export const mouseCode = button => 'Mouse' + button;
export const isBindable = code => typeof code === 'string' && BINDABLE.test(code) && code !== CANCEL_KEY;

// The actions in `table` that share a key with another action they may not
// share it with.
function clashes(table) {
  const byCode = new Map();
  for (const action of ACTIONS) {
    const list = byCode.get(table[action]) ?? [];
    list.push(action);
    byCode.set(table[action], list);
  }
  const out = [];
  for (const list of byCode.values()) {
    if (list.length > 1 && !list.every(a => SHARING.has(a))) out.push(...list);
  }
  return out;
}

// Puts `code` on `action`. An action that had the key takes the action's old
// key in exchange; when that exchange would itself clash the key is refused.
// Answers { result: 'bound' | 'swapped' | 'refused' | 'same', others: the
// actions that gave up the key }.
export function bind(action, code) {
  if (!isBindable(code)) return { result: 'refused', others: [] };
  if (bound[action] === code) return { result: 'same', others: [] };
  const table = { ...bound, [action]: code };
  const others = clashes(table).filter(a => a !== action && table[a] === code);
  for (const other of others) table[other] = bound[action];
  if (clashes(table).length > 0) return { result: 'refused', others };
  Object.assign(bound, table);
  changed();
  return { result: others.length > 0 ? 'swapped' : 'bound', others };
}

export function resetBindings() {
  Object.assign(bound, DEFAULT_BINDINGS);
  changed();
}

// Stored bindings taken field by field: a field that is no key the controls
// could give keeps its default, and so does every field of a clash, until
// no clash is left (the defaults clash with nothing).
export function loadBindings(stored) {
  if (typeof stored !== 'object' || stored === null) return;
  const table = { ...DEFAULT_BINDINGS };
  for (const action of ACTIONS) {
    if (Object.hasOwn(stored, action) && isBindable(stored[action])) table[action] = stored[action];
  }
  for (let clash = clashes(table); clash.length > 0; clash = clashes(table)) {
    for (const action of clash) table[action] = DEFAULT_BINDINGS[action];
  }
  Object.assign(bound, table);
  changed();
}
