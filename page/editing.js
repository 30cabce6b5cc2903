// Aiming at blocks and editing them with the mouse.

import { cam, canvas } from './scene.js';
import { getBlock, setBlock } from './world.js';
import { BODY_HEIGHT, HALF_WIDTH, player } from './player.js';
import { pickBlock, pickerOpen, sel, slots } from './hotbar.js';
import { isAction } from './bindings.js';
import { playSound } from './sound.js';

const REACH = 6, SAMPLE_STEP = 0.1;
const VIEW_CENTRE = new THREE.Vector2(0, 0);
const ray = new THREE.Raycaster();

// Marches from the eye along the view through the crosshair, as the camera
// stood at the last drawn frame, and answers the first non-air cell with the
// cell sampled just before it, or null when nothing lies within reach.
export function pick() {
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

// The break key (left button) breaks the targeted block, the place key
// (right button) places the selected one before it, the pick key (middle
// button) takes the targeted block into the selected slot. `code` is a key's
// code or a mouse button's.
export function editKey(code) {
  const action = isAction(code, 'break') ? 'break' : isAction(code, 'place') ? 'place' : isAction(code, 'pick') ? 'pick' : null;
  if (action !== null) edit(action);
}

// 'break', 'place' or 'pick' at the block aimed at, from a key or a gamepad.
export function edit(action) {
  if (pickerOpen) return;
  const hit = pick();
  if (!hit) return;
  if (action === 'break') {
    setBlock(hit.x, hit.y, hit.z, 0);
    playSound('break');
  } else if (action === 'place') {
    const { x, y, z } = hit.prev;
    if (intersectsPlayer(x, y, z)) return;
    setBlock(x, y, z, slots[sel]);
    playSound('place');
  } else {
    pickBlock(getBlock(hit.x, hit.y, hit.z));
  }
}
