// Looking around with the mouse, and the pointer lock.

import { canvas, clamp, turnCamera } from './scene.js';
import { pickerOpen } from './hotbar.js';
import { text } from './strings.js';

// The pointer-lock outcome arrives as a lock-change or lock-error event;
// browsers that also answer with a promise report a refusal both ways.
export function requestLock() {
  canvas.requestPointerLock()?.catch(() => {});
}

// Where the player looks (radians) and how far a pixel of mouse motion turns it.
export const look = { yaw: 0, pitch: 0, sens: 0.0025 };
export const setSensitivity = sens => { look.sens = sens; };
export const PITCH_LIMIT = 1.5;
const hint = document.getElementById('hint');
export let locked = false;
let rmb = false;                   // drag look: right button went down on the canvas
let lastX = null, lastY = null;    // pointer position at the previous drag motion

// A gamepad's right stick: radians a second at full tilt, and whether pushing
// it forward looks down rather than up.
export const padLook = { speed: 2.5, invert: false };
export const setPadSpeed = speed => { padLook.speed = speed; };
export const setPadInvert = invert => { padLook.invert = invert; };

// Turns right by `right` and down by `down` radians.
export function turnBy(right, down) {
  look.yaw -= right;
  look.pitch = clamp(look.pitch - down, -PITCH_LIMIT, PITCH_LIMIT);
  turnCamera(look.pitch, look.yaw);
}

const turnView = (dx, dy) => turnBy(dx * look.sens, dy * look.sens);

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
  hint.textContent = text('lockError');
  hint.style.display = '';
});
addEventListener('contextmenu', e => e.preventDefault());
// The right button starts a drag look.
canvas.addEventListener('mousedown', e => {
  if (e.button !== 2) return;
  rmb = true;
  lastX = lastY = null;
});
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
