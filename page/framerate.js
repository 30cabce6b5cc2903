// The frame-rate counter: frames counted over each half second, shown while
// the player has it on.

import { text } from './strings.js';

const FRAME_RATE_PERIOD_MS = 500;
const frameRateBox = document.getElementById('fps');
export let frameRateShown = false;
let countingSince = -1;   // time of the frame the count began at; -1: the next frame begins one
let framesCounted = 0;

export function showFrameRate(on) {
  frameRateShown = on;
  frameRateBox.style.display = on ? 'block' : 'none';
  countingSince = -1;
}

export function countFrame(t) {
  if (!frameRateShown) return;
  if (countingSince < 0) {
    countingSince = t;
    framesCounted = 0;
    return;
  }
  framesCounted++;
  if (t - countingSince < FRAME_RATE_PERIOD_MS) return;
  frameRateBox.textContent = text('fps') + Math.round(framesCounted * 1000 / (t - countingSince));
  countingSince = t;
  framesCounted = 0;
}
