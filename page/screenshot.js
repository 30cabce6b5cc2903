// Screenshots: the view alone, without the menus and the HUD (they are the
// document's, not the canvas's), as a PNG. The desktop program keeps it in
// the player's pictures folder; a browser downloads it.

import { cam, canvas, renderer, scene } from './scene.js';
import { isAction } from './bindings.js';
import { chatNotice } from './chat.js';
import { reasonOf } from './text.js';
import { textsOf } from './strings.js';

const SHOT_TEXT = textsOf('shot');

const two = n => String(n).padStart(2, '0');
function pictureName(d = new Date()) {
  return `stonefold-${d.getFullYear()}-${two(d.getMonth() + 1)}-${two(d.getDate())}_${two(d.getHours())}-${two(d.getMinutes())}-${two(d.getSeconds())}.png`;
}

// The canvas keeps no drawn frame once it is shown, so the view is drawn
// again and read in the same task.
function viewPng() {
  renderer.render(scene, cam);
  return new Promise((resolve, reject) => canvas.toBlob(b => (b ? resolve(b) : reject(new Error('toBlob'))), 'image/png'));
}

async function keepInPictures(name, png) {
  const bytes = new Uint8Array(await png.arrayBuffer());
  let binary = '';
  for (let i = 0; i < bytes.length; i += 0x8000) binary += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
  const answer = await window.sfSavePicture({ Name: name, Data: btoa(binary) });
  if (answer.ok !== 'true') throw new Error(answer.err);
  return answer.path;
}

function download(name, png) {
  const link = document.createElement('a');
  link.href = URL.createObjectURL(png);
  link.download = name;
  link.click();
  setTimeout(() => URL.revokeObjectURL(link.href), 60000);
  return name;
}

export async function takeScreenshot() {
  const name = pictureName();
  try {
    const png = await viewPng();
    const where = typeof window.sfSavePicture === 'function' ? await keepInPictures(name, png) : download(name, png);
    chatNotice(SHOT_TEXT.saved.replace('{f}', where));
  } catch (e) {
    chatNotice(SHOT_TEXT.failed + reasonOf(e));
  }
}

export function screenshotKey(code, e) {
  if (!isAction(code, 'screenshot')) return;
  e.preventDefault();
  takeScreenshot();
}
