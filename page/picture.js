// A small picture of the world as the player last saw it, for the world
// list: the view drawn once more and scaled down to a JPEG data URL.

import { cam, canvas, renderer, scene } from './scene.js';

const PICTURE_WIDTH = 160, PICTURE_HEIGHT = 90;
const PICTURE_QUALITY = 0.7;
let small = null;   // the 2D canvas the view is scaled into

// The view as a data URL of about 5 KB, or null when it cannot be drawn.
// Drawn in the same task as the render, so the WebGL canvas still holds it.
export function takePicture() {
  try {
    renderer.render(scene, cam);
    if (!small) {
      small = document.createElement('canvas');
      small.width = PICTURE_WIDTH;
      small.height = PICTURE_HEIGHT;
    }
    const g = small.getContext('2d');
    const scale = Math.max(PICTURE_WIDTH / canvas.width, PICTURE_HEIGHT / canvas.height);
    const w = canvas.width * scale, h = canvas.height * scale;
    g.drawImage(canvas, (PICTURE_WIDTH - w) / 2, (PICTURE_HEIGHT - h) / 2, w, h);
    return small.toDataURL('image/jpeg', PICTURE_QUALITY);
  } catch {
    return null;
  }
}

// Only pictures the page made are shown: a data URL of a JPEG or PNG.
export const isPicture = v => typeof v === 'string' && v.length < 200000 && /^data:image\/(jpeg|png);base64,[A-Za-z0-9+/=]+$/.test(v);
