// Players' names: this player's nickname, and any name as it is shown.

import { cutChars } from './text.js';

export const NAMELESS = 'Gracz';  // shown for a player whose nickname is empty or missing

// A nickname is at most NAME_CHARS characters. It rides in every position
// message, so other players cut what they receive to it too.
export const NAME_CHARS = 16;
const cutName = n => cutChars(n, NAME_CHARS);

function rndNick() {
  const stem = Math.random() < 0.5 ? 'Rover' : 'Kite';
  return stem + (1000 + Math.floor(Math.random() * 9000));
}

export let nick = rndNick();

// The typed nickname, cut to NAME_CHARS, or a fresh random one if empty.
export function takeNick(typed) {
  nick = typed !== '' ? cutName(typed) : rndNick();
}

// The room host gave this player another name, so that no two are alike.
export function setNick(n) {
  nick = cutName(n);
}

// A nickname as it is shown: plain text, cut at NAME_CHARS characters, then
// trimmed. Cutting first shows a name the same whether it came straight from
// its player or cut by the room host.
export function shownName(n) {
  const name = typeof n === 'string' ? cutName(n).trim() : '';
  return name === '' ? NAMELESS : name;
}
