// Chat in a room.

import { CONTROL_CHARS, cutChars } from './text.js';
import { NAMELESS, nick, shownName } from './names.js';
import { menuShown } from './menu.js';
import { pickerOpen } from './hotbar.js';
import { locked, requestLock } from './pointer.js';
import { mpBroadcast, peers, sendToClients } from './rooms.js';
import { givenName } from './players.js';
import { isAction } from './bindings.js';
import { textsOf } from './strings.js';
import { playSound } from './sound.js';

// A chat line is plain text of at most CHAT_CHARS characters without control
// characters. Lines fade CHAT_FADE_MS after they come; the last CHAT_KEEP
// can be read again while the chat line is open. A sender may say
// CHAT_BURST lines in any CHAT_WINDOW_MS: the room host drops the rest of
// a client's, and only that client is told. Each page holds its own player
// to the same rule before sending, and outside a room the chat line still
// opens and shows the player's own lines.
const CHAT_CHARS = 256;
const CHAT_FADE_MS = 10000;
const CHAT_KEEP = 50;
const CHAT_BURST = 5, CHAT_WINDOW_MS = 5000;
export const CHAT_TEXT = textsOf('chat');
const SELF = '';   // this page's own key among the chat senders (peer ids are never empty)

export const fillName = (text, name) => text.replace('{n}', name);

// The text as it is shown and sent, or null when it is no text or nothing
// is left of it. It is cut before anything else, so a line of any size costs
// the same.
export function cleanChat(text) {
  if (typeof text !== 'string') return null;
  const clean = cutChars(text, CHAT_CHARS).replace(CONTROL_CHARS, '').trim();
  return clean === '' ? null : clean;
}

// Sender key -> { times: when its last lines within the window went,
// told: whether it was told of a drop since }.
const chatSenders = new Map();
export const forgetChatSender = sender => { chatSenders.delete(sender); };

// 'send' when the sender may say a line now (it is counted), 'tell' for the
// first line dropped since its last one went, 'drop' for any further one.
function chatGate(sender) {
  const now = performance.now();
  let s = chatSenders.get(sender);
  if (!s) chatSenders.set(sender, s = { times: [], told: false });
  while (s.times.length > 0 && now - s.times[0] >= CHAT_WINDOW_MS) s.times.shift();
  if (s.times.length < CHAT_BURST) {
    s.times.push(now);
    s.told = false;
    return 'send';
  }
  if (s.told) return 'drop';
  s.told = true;
  return 'tell';
}

// The room host stamps the sender itself: its id and the name it gave it,
// whatever the client wrote.
export function chatFromClient(id, text) {
  const clean = cleanChat(text);
  if (clean === null) return;
  const gate = chatGate(id);
  if (gate === 'tell') peers.get(id)?.send({ t: 'chatLimit' });
  if (gate !== 'send') return;
  const name = givenName(id) ?? NAMELESS;
  showChat(name, clean);
  sendToClients({ t: 'chat', text: clean, from: id, n: name }, id);
}

// Sent to the room as this player's own line (the room host names itself in
// it; a client's name is the room host's to give).
export function sayChat(text) {
  const clean = cleanChat(text);
  if (clean === null) return;
  const gate = chatGate(SELF);
  if (gate === 'tell') chatNotice(CHAT_TEXT.tooFast);
  if (gate !== 'send') return;
  showChat(shownName(nick), clean);
  mpBroadcast({ t: 'chat', text: clean, n: shownName(nick) });
}

const chatLog = document.getElementById('chatLog');
const chatInput = document.getElementById('chatInput');
export let chatOpen = false;
let lockedBeforeChat = false;

// Sender's name, then the text: both as text, never as markup.
export function showChat(name, text) {
  if (text === null) return;
  const line = document.createElement('div');
  const who = document.createElement('b');
  who.textContent = name + ': ';
  line.append(who, text);
  addChatLine(line);
  playSound('chat');
}

// A player came into the room or left it.
export function chatJoined(name) {
  chatNotice(fillName(CHAT_TEXT.joined, name));
  playSound('join');
}
export function chatLeft(name) {
  chatNotice(fillName(CHAT_TEXT.left, name));
  playSound('leave');
}

export function chatNotice(text) {
  const line = document.createElement('div');
  line.className = 'notice';
  line.textContent = text;
  addChatLine(line);
}

function addChatLine(line) {
  chatLog.appendChild(line);
  if (chatLog.childElementCount > CHAT_KEEP) chatLog.firstElementChild.remove();
  chatLog.scrollTop = chatLog.scrollHeight;
  setTimeout(() => line.classList.add('faded'), CHAT_FADE_MS);
}

// Its key (T) opens the chat line once the game runs; the key itself is not
// typed into it.
export function chatKey(code, e) {
  if (!isAction(code, 'chat') || chatOpen || pickerOpen || menuShown()) return;
  e.preventDefault();
  openChat();
}

// The pointer is freed for typing, and taken again after Enter if it was
// locked before (Escape gives the page no right to take it).
function openChat() {
  chatOpen = true;
  lockedBeforeChat = locked;
  chatLog.classList.add('open');
  chatInput.value = '';
  chatInput.style.display = 'block';
  if (locked) document.exitPointerLock();
  chatInput.focus();
  chatLog.scrollTop = chatLog.scrollHeight;
}

function closeChat(relock) {
  if (!chatOpen) return;
  chatOpen = false;
  chatLog.classList.remove('open');
  chatInput.style.display = 'none';
  chatInput.blur();
  if (relock && lockedBeforeChat) requestLock();
}

chatInput.addEventListener('keydown', e => {
  if (e.isComposing) return;
  if (e.key === 'Enter') {
    sayChat(chatInput.value);
    closeChat(true);
  } else if (e.key === 'Escape') {
    closeChat(false);
  }
});
// A click elsewhere ends the chat line as Escape does.
chatInput.addEventListener('blur', () => closeChat(false));
