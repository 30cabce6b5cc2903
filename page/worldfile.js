// The ".stonefold" file a world is exported to and imported from, the same
// format the desktop program writes (see the README's "World files"). All
// numbers little-endian:
//   8 bytes "STONEFLD", u32 version 1, u32 name length then the name in
//   UTF-8, u32 seed, u32 region count, per region in increasing (rx, rz)
//   order i32 rx, i32 rz, u32 cell count and that many 13-byte records,
//   then u32 CRC-32 (as zlib computes it) of every byte before it.

import { fillIn } from './text.js';
import { RECORD_BYTES } from './worldform.js';
import { textsOf } from './strings.js';

const MAGIC = 'STONEFLD';
const VERSION = 1;
export const MAX_NAME_BYTES = 256;
export const MAX_FILE_BYTES = 64 << 20;   // about 5 million cells, as the desktop program takes
export const FILE_EXTENSION = '.stonefold';
const REGION_BLOCKS = 32;
const REGION_REACH = 2 ** 25;   // region coordinates lie in [-2^25, 2^25)
const SMALLEST = MAGIC.length + 4 * 5;   // version, name length, seed, count, checksum

export const FILE_TEXT = textsOf('file');

// Why a file of `size` bytes, over MAX_FILE_BYTES, is refused.
export const tooLargeText = size => fillIn(FILE_TEXT.tooLarge, { mb: (size / 2 ** 20).toFixed(1), max: MAX_FILE_BYTES >> 20 });

const regionOf = block => Math.floor(block / REGION_BLOCKS);

const CRC_TABLE = (() => {
  const table = new Uint32Array(256);
  for (let n = 0; n < 256; n++) {
    let c = n;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    table[n] = c >>> 0;
  }
  return table;
})();

export function crc32(bytes, start = 0, end = bytes.length) {
  let c = 0xffffffff;
  for (let i = start; i < end; i++) c = CRC_TABLE[(c ^ bytes[i]) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}

// The file of a world: { name, seed, regions: [[rx, rz, records]...] } in
// any order (the file holds them sorted).
export function encodeWorldFile({ name, seed, regions }) {
  const nameBytes = new TextEncoder().encode(name);
  if (nameBytes.length > MAX_NAME_BYTES) throw new Error(FILE_TEXT.nameLong);
  const sorted = [...regions].sort((a, b) => a[0] - b[0] || a[1] - b[1]);
  let size = MAGIC.length + 4 + 4 + nameBytes.length + 4 + 4 + 4;
  for (const [, , cells] of sorted) size += 12 + cells.length;
  const out = new Uint8Array(size), view = new DataView(out.buffer);
  let at = 0;
  for (; at < MAGIC.length; at++) out[at] = MAGIC.charCodeAt(at);
  view.setUint32(at, VERSION, true);
  view.setUint32(at + 4, nameBytes.length, true);
  out.set(nameBytes, at + 8);
  at += 8 + nameBytes.length;
  view.setUint32(at, seed >>> 0, true);
  view.setUint32(at + 4, sorted.length, true);
  at += 8;
  for (const [rx, rz, cells] of sorted) {
    view.setInt32(at, rx, true);
    view.setInt32(at + 4, rz, true);
    view.setUint32(at + 8, cells.length / RECORD_BYTES, true);
    out.set(cells, at + 12);
    at += 12 + cells.length;
  }
  view.setUint32(at, crc32(out, 0, at), true);
  return out;
}

// The world a file holds, { name, seed, regions: [[rx, rz, records]...],
// cells }, or { error } saying why it is refused, in the player's language.
// Every count is checked against the bytes that follow before anything is
// sized from it; blockCount is how many kinds of block the game knows.
export function decodeWorldFile(bytes, blockCount) {
  const fail = (text, values = {}) => ({ error: fillIn(text, values) });
  if (bytes.length > MAX_FILE_BYTES) return { error: tooLargeText(bytes.length) };
  for (let i = 0; i < MAGIC.length; i++) if (bytes[i] !== MAGIC.charCodeAt(i)) return fail(FILE_TEXT.notWorld);
  if (bytes.length < SMALLEST) return fail(FILE_TEXT.truncated);
  const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  const version = view.getUint32(MAGIC.length, true);
  if (version !== VERSION) return fail(FILE_TEXT.newer, { v: version });
  const end = bytes.length - 4;   // the checksum's offset
  if (crc32(bytes, 0, end) !== view.getUint32(end, true)) return fail(FILE_TEXT.checksum);
  let at = MAGIC.length + 4;
  const need = n => n <= end - at;
  const nameBytes = view.getUint32(at, true);
  at += 4;
  if (nameBytes > MAX_NAME_BYTES) return fail(FILE_TEXT.nameLong);
  if (!need(nameBytes + 8)) return fail(FILE_TEXT.truncated);
  let name;
  try {
    name = new TextDecoder('utf-8', { fatal: true, ignoreBOM: true }).decode(bytes.subarray(at, at + nameBytes));
  } catch {
    return fail(FILE_TEXT.nameText);
  }
  at += nameBytes;
  const seed = view.getUint32(at, true), count = view.getUint32(at + 4, true);
  at += 8;
  if (count > (end - at) / 12) return fail(FILE_TEXT.tooManyRegions, { n: count });
  const regions = [];
  let cellsIn = 0, prx = null, prz = null;
  for (let i = 0; i < count; i++) {
    if (!need(12)) return fail(FILE_TEXT.truncated);
    const rx = view.getInt32(at, true), rz = view.getInt32(at + 4, true), cells = view.getUint32(at + 8, true);
    at += 12;
    const r = rx + ',' + rz;
    if (prx !== null && !(prx < rx || (prx === rx && prz < rz))) return fail(FILE_TEXT.order, { r });
    prx = rx;
    prz = rz;
    if (rx < -REGION_REACH || rx >= REGION_REACH || rz < -REGION_REACH || rz >= REGION_REACH) return fail(FILE_TEXT.reach, { r });
    if (cells > (end - at) / RECORD_BYTES) return fail(FILE_TEXT.tooManyCells, { r, n: cells });
    for (let c = at; c < at + cells * RECORD_BYTES; c += RECORD_BYTES) {
      const x = view.getInt32(c, true), y = view.getInt32(c + 4, true), z = view.getInt32(c + 8, true), id = bytes[c + 12];
      if (regionOf(x) !== rx || regionOf(z) !== rz) return fail(FILE_TEXT.outside, { x, y, z, r });
      if (id >= blockCount) return fail(FILE_TEXT.block, { x, y, z, id });
    }
    regions.push([rx, rz, bytes.slice(at, at + cells * RECORD_BYTES)]);
    cellsIn += cells;
    at += cells * RECORD_BYTES;
  }
  if (at !== end) return fail(FILE_TEXT.trailing);
  return { name, seed, regions, cells: cellsIn };
}
