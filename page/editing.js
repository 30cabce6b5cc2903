// Aiming at blocks and editing them with the mouse.

import { cam, canvas } from './scene.js';
import { getBlock, setBlock } from './world.js';
import { BODY_HEIGHT, HALF_WIDTH, player } from './player.js';
import { pickerOpen, sel, slots } from './hotbar.js';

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

canvas.addEventListener('mousedown', e => editTarget(e.button));
