// Mouse and keyboard in the game: looking, the pointer lock, the one
// keyboard listener and editing the targeted block.

/* look control and pointer lock */

// The pointer-lock outcome arrives as a lock-change or lock-error event;
// browsers that also answer with a promise report a refusal both ways.
function requestLock() {
  canvas.requestPointerLock()?.catch(() => {});
}

const PITCH_LIMIT = 1.5;
const LOCK_ERROR = 'Nie udało się zablokować kursora. Kliknij w grę jeszcze raz (może wymagać interakcji).';
const hint = document.getElementById('hint');
let locked = false;
let rmb = false;                   // drag look: right button went down on the canvas
let lastX = null, lastY = null;    // pointer position at the previous drag motion

function turnView(dx, dy) {
  look.yaw -= dx * look.sens;
  look.pitch = clamp(look.pitch - dy * look.sens, -PITCH_LIMIT, PITCH_LIMIT);
  cam.rotation.set(look.pitch, look.yaw, 0);
}

canvas.addEventListener('click', () => {
  if (pickerOpen) return;
  if (!locked) requestLock();
});
document.addEventListener('pointerlockchange', () => {
  locked = document.pointerLockElement === canvas;
  hint.style.display = locked ? 'none' : '';
  if (locked) lastX = lastY = null;
});
document.addEventListener('pointerlockerror', () => {
  hint.textContent = LOCK_ERROR;
  hint.style.display = '';
});
addEventListener('contextmenu', e => e.preventDefault());
canvas.addEventListener('mouseup', e => {
  if (e.button === 2) rmb = false;
});
// Locked, every motion turns the view; unlocked, only a right-button drag
// does, and its first motion only sets the reference point.
canvas.addEventListener('mousemove', e => {
  if (pickerOpen) return;
  if (locked) {
    turnView(e.movementX || 0, e.movementY || 0);
  } else if (rmb) {
    if (lastX !== null) turnView(e.clientX - lastX, e.clientY - lastY);
    lastX = e.clientX;
    lastY = e.clientY;
  }
});

/* keyboard */

// Keys typed into a text field are the field's: they neither move the
// player nor toggle fly mode, the picker or the hotbar selection, and keep
// their own meaning there (a space, the caret moved by the arrows).
const isEditable = t => t instanceof HTMLElement && (t.isContentEditable || t.matches('input, textarea, select'));

addEventListener('keydown', e => {
  if (settingsKey(e)) return;
  if (isEditable(e.target)) return;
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
  keys[e.code] = false;
  if (e.code === 'Tab') showPlayerListLarge(false);
});
// Keys held when the window loses the keyboard are never reported released.
addEventListener('blur', () => showPlayerListLarge(false));

/* block targeting and editing */

const REACH = 6, SAMPLE_STEP = 0.1;
const VIEW_CENTRE = new THREE.Vector2(0, 0);
const ray = new THREE.Raycaster();

// Marches from the eye along the view through the crosshair, as the camera
// stood at the last drawn frame, and answers the first non-air cell with the
// cell sampled just before it, or null when nothing lies within reach.
function pick() {
  ray.setFromCamera(VIEW_CENTRE, cam);
  const o = ray.ray.origin, d = ray.ray.direction;
  let px = Math.floor(o.x), py = Math.floor(o.y), pz = Math.floor(o.z);
  for (let t = 0; t < REACH; t += SAMPLE_STEP) {
    const x = Math.floor(o.x + d.x * t), y = Math.floor(o.y + d.y * t), z = Math.floor(o.z + d.z * t);
    if (getBlock(x, y, z) !== 0) return { x, y, z, prev: { x: px, y: py, z: pz } };
    px = x; py = y; pz = z;
  }
  return null;
}

// Strict on every axis: a cube that only touches the box does not overlap it.
function intersectsPlayer(x, y, z) {
  const p = player.pos;
  return x < p.x + HALF_WIDTH && x + 1 > p.x - HALF_WIDTH
    && y < p.y + BODY_HEIGHT && y + 1 > p.y
    && z < p.z + HALF_WIDTH && z + 1 > p.z - HALF_WIDTH;
}

// Left breaks the targeted block, right places the selected one before it.
function editTarget(button) {
  if (pickerOpen) return;
  const hit = pick();
  if (!hit) return;
  if (button === 0) {
    setBlock(hit.x, hit.y, hit.z, 0);
  } else if (button === 2) {
    const { x, y, z } = hit.prev;
    if (!intersectsPlayer(x, y, z)) setBlock(x, y, z, slots[sel]);
  }
}

// The right button also starts a drag look.
canvas.addEventListener('mousedown', e => {
  if (e.button === 2) {
    rmb = true;
    lastX = lastY = null;
  }
  editTarget(e.button);
});
