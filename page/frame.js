// The frame loop: each animation frame reads the gamepads, moves the player, streams the world,
// builds meshes, speaks to the room and draws.

import { cam, renderer, scene } from './scene.js';
import { ensureAround } from './terrain.js';
import { remeshTick } from './chunkmeshes.js';
import { applyStreamed, streamAround } from './streaming.js';
import { move, player } from './player.js';
import { pickerOpen } from './hotbar.js';
import { mpTick } from './messages.js';
import { countFrame } from './framerate.js';
import { pollPads } from './gamepad.js';

export let last = 0;
export const lastFrame = () => last;   // the time of the frame loop's last frame

function loop(t) {
  try {
    const dt = Math.min((t - last) / 1000, 0.05);
    last = t;
    pollPads(dt);
    if (!pickerOpen) {
      move(dt);
      streamAround(player.pos.x, player.pos.z);
      ensureAround(player.pos.x, player.pos.z);
    }
    remeshTick(3);
    applyStreamed();
    mpTick(dt);
    renderer.render(scene, cam);
    countFrame(t);
  } finally {
    // A failing step must not end the game: the next frame is still asked for.
    requestAnimationFrame(loop);
  }
}

last = performance.now();
requestAnimationFrame(loop);
