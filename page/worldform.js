// The world's stored form: a JSON header and base64 of packed cell records.

import { isBlockId } from './world.js';

const WORLD_FORMAT = 'stonefold-world', WORLD_VERSION = 1;
export const RECORD_BYTES = 13;       // x, y, z as little-endian int32, then the block id
const INT32_MIN = -(2 ** 31), INT32_MAX = 2 ** 31 - 1;
export const isInt32 = v => v >= INT32_MIN && v <= INT32_MAX;

export function bytesToBase64(bytes) {
  let text = '';
  for (let i = 0; i < bytes.length; i += 0x8000) text += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
  return btoa(text);
}

export function base64ToBytes(text) {
  const raw = atob(text), bytes = new Uint8Array(raw.length);
  for (let i = 0; i < raw.length; i++) bytes[i] = raw.charCodeAt(i);
  return bytes;
}

// The base64 texts of records cut into slices of sliceBytes; no records
// give one empty text, so that even an empty world is sent. Runs on the
// room's helper thread as well (slicer.js).
export function sliceTexts(bytes, sliceBytes) {
  const texts = [];
  for (let at = 0; at < bytes.length; at += sliceBytes) texts.push(bytesToBase64(bytes.subarray(at, at + sliceBytes)));
  if (texts.length === 0) texts.push('');
  return texts;
}

// Writes cell records from an iterator of ["x,y,z", block] into bytes, from
// offset at up to offset end, with the values the cells hold now. Answers the
// offset after the last record; less than end means the iterator is done.
export function packCells(entries, bytes, at, end) {
  const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  for (; at < end; at += RECORD_BYTES) {
    const next = entries.next();
    if (next.done) break;
    writeRecord(view, at, next.value[0]);
    bytes[at + 12] = next.value[1];
  }
  return at;
}

// The three numbers of a key "x,y,z" as int32 at offsets at, at + 4, at + 8,
// read straight from the text (this runs once per stored cell).
function writeRecord(view, at, k) {
  let value = 0, sign = 1;
  for (let i = 0; i <= k.length; i++) {
    const c = i < k.length ? k.charCodeAt(i) : 44;
    if (c === 45) sign = -1;
    else if (c !== 44) value = value * 10 + c - 48;
    else {
      view.setInt32(at, sign * value, true);
      at += 4;
      value = 0;
      sign = 1;
    }
  }
}

// The packed records of a stored world, or null when the text is not one
// this page can read: damaged, from something else, or from a newer version.
export function unpackWorld(text) {
  let stored, bytes;
  try {
    stored = JSON.parse(text);
    bytes = base64ToBytes(stored.data);
  } catch {
    return null;
  }
  const readable = typeof stored.data === 'string' && stored.format === WORLD_FORMAT && stored.version === WORLD_VERSION
    && Number.isInteger(stored.cells) && bytes.length === stored.cells * RECORD_BYTES;
  if (!readable) return null;
  for (let at = 12; at < bytes.length; at += RECORD_BYTES) if (!isBlockId(bytes[at])) return null;
  return bytes;
}
