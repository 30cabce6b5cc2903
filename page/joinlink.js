// Joining by link: the page address's `join` parameter fills in the room
// code, and the room host's panel offers its room's link to copy.

import { CONTROL_CHARS, cutChars } from './text.js';
import { setTypedCode } from './menu.js';
import { ROOM_CODE, isHost, roomCode } from './rooms.js';
import { textsOf } from './strings.js';

// The code from the link waits in the start menu until the player presses
// Dołącz, so that a nickname can be typed first; a value that is no room
// code is told and left out.
const JOIN_TEXT = textsOf('join');
const SHOWN_CODE_CHARS = 16;    // of a bad code, as much is shown
const COPIED_SHOWN_MS = 2000;

function takeJoinLink(search) {
  const code = new URLSearchParams(search).get('join');
  if (code === null) return;
  const good = ROOM_CODE.test(code);
  if (good) setTypedCode(code);
  const shown = good ? code : cutChars(code, SHOWN_CODE_CHARS).replace(CONTROL_CHARS, '');
  document.getElementById('joinNote').textContent = (good ? JOIN_TEXT.ready : JOIN_TEXT.bad).replace('{c}', shown);
}

// This page's own address with the room's code in `join`: every other
// parameter (a signalling server in `signal`) goes along, for the joiner
// must meet the room host on the same one.
function roomLink(code) {
  const url = new URL(location.href);
  url.hash = '';
  url.searchParams.set('join', code);
  return url.href;
}

const roomShare = document.getElementById('roomShare');
const roomLinkField = document.getElementById('roomLink');
const copyLinkButton = document.getElementById('btnCopyLink');
let copiedTimer = 0;

// Shown on the room host's panel only, for the code it holds now.
export function showRoomLink() {
  const shown = isHost && roomCode !== null;
  roomShare.style.display = shown ? 'block' : 'none';
  if (shown) roomLinkField.value = roomLink(roomCode);
}

// Where the clipboard cannot be written (a page not served securely, or a
// refusal), the link is selected for the player to copy.
async function copyRoomLink() {
  try {
    await navigator.clipboard.writeText(roomLinkField.value);
    copyLinkButton.textContent = JOIN_TEXT.copied;
  } catch {
    roomLinkField.focus();
    roomLinkField.select();
    copyLinkButton.textContent = JOIN_TEXT.selected;
  }
  clearTimeout(copiedTimer);
  copiedTimer = setTimeout(() => { copyLinkButton.textContent = JOIN_TEXT.copy; }, COPIED_SHOWN_MS);
}

copyLinkButton.addEventListener('click', copyRoomLink);
takeJoinLink(location.search);
