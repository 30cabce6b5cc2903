// The bytes the sound code adds to the built page: the page built as it is,
// and built again with page/sound.js replaced by functions that do nothing.
//
//   node bench/sound_size.mjs
import { cpSync, mkdtempSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { execFileSync } from 'node:child_process';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const work = mkdtempSync(path.join(tmpdir(), 'sound-size-'));
const build = (folder, out) => {
  execFileSync(process.execPath, [path.join(root, 'tools/build_page.mjs'), path.join(folder, 'index.html'), out]);
  return statSync(out).size;
};
try {
  const withSound = build(path.join(root, 'page'), path.join(work, 'with.html'));
  cpSync(path.join(root, 'page'), path.join(work, 'page'), { recursive: true });
  writeFileSync(path.join(work, 'page/sound.js'), [
    'export const setVolume = () => {};', 'export const setEffectsVolume = () => {};',
    'export const showCaptions = () => {};', 'export const playSound = () => {};', 'export const playStep = () => {};',
  ].join('\n'));
  const without = build(path.join(work, 'page'), path.join(work, 'without.html'));
  console.log(JSON.stringify({ withSound, without, added: withSound - without }));
} finally {
  rmSync(work, { recursive: true, force: true });
}
