// The start menu, nicknames and the start of a game.

const SPAWN_X = 8, SPAWN_Z = 8, SPAWN_ABOVE_GROUND = 3;
const ROOM_CODE = /^[0-9]{4}$/;
const menu = document.getElementById('menu');

function rndNick() {
  const stem = Math.random() < 0.5 ? 'Rover' : 'Kite';
  return stem + (1000 + Math.floor(Math.random() * 9000));
}

let nick = rndNick();

// Text is cut in whole code points so that no emoji is split in half (a
// field's maxlength counts UTF-16 units, so text of emoji can stop short of
// it there). The pattern for each limit is made once.
const CUT_PATTERNS = new Map();   // limit -> pattern taking the first `limit` code points

function cutPattern(limit) {
  let pattern = CUT_PATTERNS.get(limit);
  if (!pattern) CUT_PATTERNS.set(limit, pattern = new RegExp(`^[\\s\\S]{0,${limit}}`, 'u'));
  return pattern;
}

// Text no longer than `limit` units is already short enough, and is answered
// as it is without a new string.
const cutChars = (text, limit) => (text.length <= limit ? text : text.match(cutPattern(limit))[0]);

// A nickname is at most NAME_CHARS characters. It rides in every position
// message, so other players cut what they receive to it too.
const NAME_CHARS = 16;
const cutName = n => cutChars(n, NAME_CHARS);

// The typed nickname as it stands, cut to NAME_CHARS, or a fresh random one
// if empty.
function takeNick() {
  const typed = document.getElementById('nick').value;
  nick = typed !== '' ? cutName(typed) : rndNick();
}

// The start menu has the keyboard until the game starts: Tab walks its fields.
const menuShown = () => menu.style.display !== 'none';

// The height is measured in the spawn column itself, so keys typed into the
// menu, which move the player behind it, never put the feet into the ground.
function startGame() {
  menu.style.display = 'none';
  placeAtSpawn();
  requestLock();
}

function placeAtSpawn() {
  ensureAround(player.pos.x, player.pos.z);
  const h = heightAt(SPAWN_X, SPAWN_Z);
  player.pos.set(SPAWN_X, h + SPAWN_ABOVE_GROUND, SPAWN_Z);
  cam.position.set(SPAWN_X, player.pos.y + EYE, SPAWN_Z);
}

// A line in the menu for what the player must change before going on.
const menuMessage = document.getElementById('menuMessage');
const tellInMenu = text => { menuMessage.textContent = text; };

let starting = false;   // Solo or Host was pressed: the saved world is on its way

// The saved world is in place before the player is set on the ground, so a
// building at the spawn never swallows them; a room opens only then.
async function startOwnWorld(hosting) {
  if (starting) return;
  starting = true;
  try {
    takeNick();
    await worldsReady;
    await playChosenWorld();
    if (hosting) startHost();
    startGame();
  } finally {
    starting = false;
  }
}

// A client plays the room host's world: the classic terrain until the room
// host's greeting names the seed.
function joinRoom() {
  const code = document.getElementById('code').value.trim();
  if (!ROOM_CODE.test(code)) return tellInMenu('Podaj 4-cyfrowy kod!');
  takeNick();
  switchWorld(CLASSIC_SEED);
  joinHost(code);
  startGame();
}

document.getElementById('btnSolo').addEventListener('click', () => startOwnWorld(false));
document.getElementById('btnHost').addEventListener('click', () => startOwnWorld(true));
document.getElementById('btnJoin').addEventListener('click', joinRoom);
