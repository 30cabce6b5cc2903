// The player: walking, jumping, flying and collisions.

import { placeCamera } from './scene.js';
import { BLOCKS, getBlock } from './world.js';
import { ensureAround, heightAt } from './terrain.js';
import { look } from './pointer.js';
import { codeOf, isAction } from './bindings.js';
import { text } from './strings.js';
import { playSound, playStep } from './sound.js';

export const player = {
  pos: new THREE.Vector3(8, 30, 8),
  vel: new THREE.Vector3(0, 0, 0),
  size: new THREE.Vector3(0.6, 1.8, 0.6),
};
export const keys = {};   // code -> whether that key or mouse button is down
const padHeld = {};       // action -> whether a gamepad button holds it
const held = action => keys[codeOf(action)] === true || padHeld[action] === true;
// The gamepad's left stick: -1..1 to the right and forward, added to the keys.
const padWalk = { right: 0, forward: 0 };
const EYE = 1.6;
export const HALF_WIDTH = player.size.x / 2, BODY_HEIGHT = player.size.y;
const WALK_SPEED = 6, SPRINT_SPEED = 10, FLY_SPEED = 6;
const GRAVITY = 22, JUMP_SPEED = 7, JUMP_PROBE = 0.1;
const STEP_REACH = 0.6;
const FLY_TAPS = 3, FLY_TAP_WINDOW_MS = 1500;
// A step sounds every STEP_LENGTH blocks walked on the ground; a fall faster
// than LANDING_SPEED (blocks a second, a jump's or a one-block drop's) lands
// with a thud.
const STEP_LENGTH = 1.8, LANDING_SPEED = 5;
const NO_DEFAULT_KEYS = new Set(['Space', 'ArrowUp', 'ArrowDown', 'ArrowLeft', 'ArrowRight']);

export let fly = false;
let taps = [];   // times of recent Space presses, performance.now() milliseconds
let walked = 0;  // blocks walked on the ground since the last step sounded
const flyflag = document.getElementById('flyflag');

export function holdKey(code, e) {
  keys[code] = true;
  if (NO_DEFAULT_KEYS.has(code)) e.preventDefault();
}

export const releaseKey = code => { keys[code] = false; };

export const holdAction = (action, down) => { padHeld[action] = down; };
export function setPadWalk(rightward, forward) {
  padWalk.right = rightward;
  padWalk.forward = forward;
}

// The window that loses the keyboard never hears the keyups of keys still
// down (Alt+Tab among them): each counts as released there and then.
export function releaseAllKeys() {
  for (const code of Object.keys(keys)) keys[code] = false;
}

// A press of the fly key or of a gamepad's jump button: three quick ones,
// the first less than 1500 ms before the third, flip fly mode.
export function flyPress() {
  const t = performance.now();
  taps = taps.filter(v => t - v < FLY_TAP_WINDOW_MS);
  taps.push(t);
  if (taps.length >= FLY_TAPS) setFly(!fly);
}

// Auto-repeats of the fly key count as presses.
export function flyTap(code) {
  if (isAction(code, 'fly')) flyPress();
}

export function setFly(on) {
  fly = on;
  flyflag.textContent = text(fly ? 'flyOn' : 'flyOff');
  taps = [];
}

function solid(x, y, z) {
  return BLOCKS[getBlock(x, y, z)].solid;
}

function anySolid(x0, x1, y0, y1, z0, z1) {
  for (let y = y0; y <= y1; y++) {
    for (let z = z0; z <= z1; z++) {
      for (let x = x0; x <= x1; x++) if (solid(x, y, z)) return true;
    }
  }
  return false;
}

// Moves the player along one axis by its velocity, or stops that axis when
// the box's leading face at the new position would be in a solid cell.
// Only that one layer, column or row is probed, not the cells passed.
export function collideAxis(axis, dt) {
  const p = player.pos, v = player.vel;
  const next = p[axis] + v[axis] * dt;
  const x0 = Math.floor(p.x - HALF_WIDTH), x1 = Math.floor(p.x + HALF_WIDTH);
  const z0 = Math.floor(p.z - HALF_WIDTH), z1 = Math.floor(p.z + HALF_WIDTH);
  const y0 = Math.floor(p.y), y1 = Math.floor(p.y + BODY_HEIGHT);
  let blocked;
  if (axis === 'y') {
    const layer = Math.floor(v.y > 0 ? next + BODY_HEIGHT : next);
    blocked = anySolid(x0, x1, layer, layer, z0, z1);
  } else {
    const face = Math.floor(v[axis] > 0 ? next + HALF_WIDTH : next - HALF_WIDTH);
    blocked = axis === 'x' ? anySolid(face, face, y0, y1, z0, z1) : anySolid(x0, x1, y0, y1, face, face);
  }
  if (blocked) v[axis] = 0;
  else p[axis] = next;
}

// Lifts the walking player by one or two whole units onto a low step in the
// direction of motion, probed 0.6 ahead of the centre of the feet.
export function stepUp() {
  if (fly) return;
  const vx = player.vel.x, vz = player.vel.z;
  const lengthSq = vx * vx + vz * vz;
  if (lengthSq < 0.000001) return;
  const length = Math.sqrt(lengthSq);
  const px = Math.floor(player.pos.x + vx / length * STEP_REACH);
  const pz = Math.floor(player.pos.z + vz / length * STEP_REACH);
  const y0 = Math.floor(player.pos.y);
  if (!solid(px, y0, pz)) return;
  if (!solid(px, y0 + 1, pz)) player.pos.y += 1;
  else if (!solid(px, y0 + 2, pz)) player.pos.y += 2;
}

function walkStep(dt) {
  const p = player.pos;
  player.vel.y -= GRAVITY * dt;
  stepUp();
  const x0 = p.x, z0 = p.z, falling = -player.vel.y;
  collideAxis('x', dt);
  collideAxis('z', dt);
  collideAxis('y', dt);
  // The cell under the centre of the feet just reached: what the jump and
  // the steps test.
  const under = getBlock(Math.floor(p.x), Math.floor(p.y - JUMP_PROBE), Math.floor(p.z));
  if (!BLOCKS[under].solid) return;
  if (player.vel.y === 0 && falling > LANDING_SPEED) playSound('land');
  walked += Math.hypot(p.x - x0, p.z - z0);
  if (walked >= STEP_LENGTH) {
    walked = 0;
    playStep(BLOCKS[under].name);
  }
  if (held('jump')) player.vel.y = JUMP_SPEED;
}

function flyStep(dt) {
  player.vel.y = 0;
  // The jump and descend keys together cancel exactly.
  const climb = (held('jump') ? 1 : 0) - (held('descend') ? 1 : 0);
  if (climb !== 0) player.pos.y += climb * FLY_SPEED * dt;
  collideAxis('x', dt);
  collideAxis('z', dt);
}

// Reused by every frame's move.
const forward = new THREE.Vector3(), right = new THREE.Vector3(), wish = new THREE.Vector3();

export function move(dt) {
  forward.set(-Math.sin(look.yaw), 0, -Math.cos(look.yaw));
  right.set(-forward.z, 0, forward.x);
  wish.set(0, 0, 0);
  if (held('forward')) wish.add(forward);
  if (held('back')) wish.sub(forward);
  if (held('left')) wish.sub(right);
  if (held('right')) wish.add(right);
  // Keys walk at full speed; a stick tilted part way walks slower.
  if (wish.lengthSq() !== 0) wish.normalize();
  wish.addScaledVector(forward, padWalk.forward).addScaledVector(right, padWalk.right);
  if (wish.lengthSq() > 1) wish.normalize();
  const speed = fly ? FLY_SPEED : held('descend') ? SPRINT_SPEED : WALK_SPEED;
  player.vel.x = wish.x * speed;
  player.vel.z = wish.z * speed;
  if (fly) flyStep(dt);
  else walkStep(dt);
  placeCamera(player.pos.x, player.pos.y + EYE, player.pos.z);
}

// The height is measured in the spawn column itself, so keys typed into the
// menu, which move the player behind it, never put the feet into the ground.
const SPAWN_X = 8, SPAWN_Z = 8, SPAWN_ABOVE_GROUND = 3;

export function placeAtSpawn() {
  ensureAround(player.pos.x, player.pos.z);
  const h = heightAt(SPAWN_X, SPAWN_Z);
  player.pos.set(SPAWN_X, h + SPAWN_ABOVE_GROUND, SPAWN_Z);
  placeCamera(SPAWN_X, player.pos.y + EYE, SPAWN_Z);
}
