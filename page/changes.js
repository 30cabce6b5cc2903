// The changes to the world being played: every cell that differs from its
// generated terrain (the terrain itself is never stored: it is made again
// from the seed). This is the one home of a changed cell's block: the chunks
// made around the player hold a copy of the cells in them, written from
// here. Changes are kept region by region in the stored form's records, so
// a region opened from the store is taken as it is, and a save or the room's
// world for a late joiner copies bytes rather than packing cell by cell.

import { CHD, CHW, getBlock, onColumnLoad, writeCell } from './world.js';
import { RECORD_BYTES, isInt32 } from './worldform.js';
import { terrainAt } from './terrain.js';

// A world is stored region by region: REGION_CHUNKS × REGION_CHUNKS chunk
// columns, that is 32 × 32 blocks at every height. Small regions keep each
// write small: the part of a write spent on the page's thread grows with
// its size. A save writes only the regions changed since the last one.
// Regions are known by a number code, rx and rz each offset by half of
// REGION_SPAN, which must stay a safe integer: so cells are stored within
// STORED_REACH blocks of the origin on x and z, far beyond where anyone
// travels; farther out they are played but not stored.
const REGION_CHUNKS = 2;
const REGION_BLOCKS = REGION_CHUNKS * CHW;   // a power of two
const REGION_MASK = REGION_BLOCKS - 1;
export const REGION_SPAN = 2 ** 26;
const STORED_REACH = REGION_SPAN / 2 * REGION_BLOCKS;   // 2^30 blocks
const isStoredReach = v => Number.isInteger(v) && v >= -STORED_REACH && v < STORED_REACH;
export const isStorable = (wx, wy, wz) => isStoredReach(wx) && isInt32(wy) && isStoredReach(wz);
export const regionCode = (wx, wz) => (Math.floor(wx / REGION_BLOCKS) + REGION_SPAN / 2) * REGION_SPAN + Math.floor(wz / REGION_BLOCKS) + REGION_SPAN / 2;
export const regionCoords = code => [Math.floor(code / REGION_SPAN) - REGION_SPAN / 2, code % REGION_SPAN - REGION_SPAN / 2];
export const codeOfRegion = (rx, rz) => (rx + REGION_SPAN / 2) * REGION_SPAN + rz + REGION_SPAN / 2;
export const regionName = code => regionCoords(code).join(',');

// A cell's place within its region, a number (exact for every int32 height;
// a small integer at the heights played). x and z within the reach fit
// int32, so their low bits are their place in the region.
const spotOf = (wx, wy, wz) => (wy * REGION_BLOCKS + (wz & REGION_MASK)) * REGION_BLOCKS + (wx & REGION_MASK);

// One region's changes: its cells' records, packed in no order, and where
// each cell's record is, by its spot. A region opened from the store has
// its records only; where they are is found the first time it is asked
// (indexed), so opening a world costs no work per cell.
function newRegion(records = new Uint8Array(64 * RECORD_BYTES), count = 0) {
  return { records, view: new DataView(records.buffer, records.byteOffset, records.byteLength), count, recordAt: count ? null : new Map() };
}

const regions = new Map();   // region code -> its changes; a region with none is not kept
let cellCount = 0;

export const changeCount = () => cellCount;
export const changedRegions = () => regions.keys();
export const hasChangedRegion = code => regions.has(code);

// The region's changes with where each record is. A cell stored twice keeps
// its last record.
function indexed(region) {
  if (region.recordAt) return region;
  region.recordAt = new Map();
  const stored = region.count;
  region.count = 0;
  cellCount -= stored;
  const { view, records } = region;
  for (let offset = 0; offset < stored * RECORD_BYTES; offset += RECORD_BYTES) {
    const x = view.getInt32(offset, true), y = view.getInt32(offset + 4, true), z = view.getInt32(offset + 8, true);
    const spot = spotOf(x, y, z), at = region.recordAt.get(spot);
    if (at === undefined) addRecord(region, spot, x, y, z, records[offset + 12]);
    else records[at * RECORD_BYTES + 12] = records[offset + 12];
  }
  return region;
}

// The block a changed cell holds, or undefined when the cell is as generated.
export function changedBlock(wx, wy, wz) {
  const region = regions.get(regionCode(wx, wz));
  if (region === undefined) return undefined;
  const at = indexed(region).recordAt.get(spotOf(wx, wy, wz));
  return at === undefined ? undefined : region.records[at * RECORD_BYTES + 12];
}

// Hears of every write setBlock makes: a cell back at its generated block is
// no change. Cells too far out to be stored are left out. Answers whether
// the changes changed.
export function noteChange(wx, wy, wz, id) {
  if (!isStorable(wx, wy, wz)) return false;
  const code = regionCode(wx, wz), spot = spotOf(wx, wy, wz);
  let region = regions.get(code);
  if (region !== undefined) indexed(region);
  const at = region?.recordAt.get(spot);
  const generated = terrainAt(wx, wy, wz);
  const before = at === undefined ? generated : region.records[at * RECORD_BYTES + 12];
  if (before === id) return false;
  if (at === undefined) {
    if (region === undefined) regions.set(code, region = newRegion());
    addRecord(region, spot, wx, wy, wz, id);
  } else if (id === generated) dropRecord(code, region, spot, at);
  else region.records[at * RECORD_BYTES + 12] = id;
  return true;
}

function addRecord(region, spot, wx, wy, wz, id) {
  const at = region.count, offset = at * RECORD_BYTES;
  if (offset === region.records.length) {
    const more = new Uint8Array(region.records.length * 2);
    more.set(region.records);
    region.records = more;
    region.view = new DataView(more.buffer);
  }
  region.view.setInt32(offset, wx, true);
  region.view.setInt32(offset + 4, wy, true);
  region.view.setInt32(offset + 8, wz, true);
  region.records[offset + 12] = id;
  region.recordAt.set(spot, at);
  region.count++;
  cellCount++;
}

// The last record takes the dropped one's place, so records stay packed.
function dropRecord(code, region, spot, at) {
  const last = region.count - 1;
  if (at !== last) {
    region.records.copyWithin(at * RECORD_BYTES, last * RECORD_BYTES, (last + 1) * RECORD_BYTES);
    region.recordAt.set(spotAtRecord(region, at), at);
  }
  region.recordAt.delete(spot);
  region.count--;
  cellCount--;
  if (region.count === 0) regions.delete(code);
}

function spotAtRecord(region, at) {
  const offset = at * RECORD_BYTES, { view } = region;
  return spotOf(view.getInt32(offset, true), view.getInt32(offset + 4, true), view.getInt32(offset + 8, true));
}

// A stored region's records become the region's changes as they are, none
// of them written into chunks yet (see writeOpenedCells in saving.js). They
// were changes when saved, so they are not compared with the terrain again.
// Every record must be a cell of the region (checked when it was read); a
// region too far out to be stored is left out. The region must have no
// change yet. The bytes are copied: the opened world's backup may still be
// reading them.
export function takeStoredRegion(rx, rz, bytes) {
  const count = bytes.length / RECORD_BYTES;
  if (count === 0 || !isStorable(rx * REGION_BLOCKS, 0, rz * REGION_BLOCKS)) return;
  regions.set(codeOfRegion(rx, rz), newRegion(bytes.slice(), count));
  cellCount += count;
}

// A region's records as they stand (a view, valid until the next change),
// or null when it has no change.
export function regionRecords(code) {
  const region = regions.get(code);
  return region ? region.records.subarray(0, region.count * RECORD_BYTES) : null;
}

// A copy of every change's record.
export function worldRecords() {
  const bytes = new Uint8Array(cellCount * RECORD_BYTES);
  let at = 0;
  for (const region of regions.values()) {
    bytes.set(region.records.subarray(0, region.count * RECORD_BYTES), at);
    at += region.count * RECORD_BYTES;
  }
  return bytes;
}

// Every change as ["x,y,z", block], for what reads the world from outside.
export function* changeEntries() {
  for (const region of regions.values()) {
    const { view, records } = region;
    for (let offset = 0; offset < region.count * RECORD_BYTES; offset += RECORD_BYTES) {
      yield [view.getInt32(offset, true) + ',' + view.getInt32(offset + 4, true) + ',' + view.getInt32(offset + 8, true), records[offset + 12]];
    }
  }
}

// Writes again the changed cells of a region that lie in a chunk column
// `inColumn(cx, cz)` answers yes for and that the chunks do not hold.
export function rewriteRegionCells(code, inColumn) {
  const region = regions.get(code);
  if (!region) return;
  const { view, records } = region;
  for (let offset = 0; offset < region.count * RECORD_BYTES; offset += RECORD_BYTES) {
    const x = view.getInt32(offset, true), z = view.getInt32(offset + 8, true);
    if (!inColumn(Math.floor(x / CHW), Math.floor(z / CHD))) continue;
    const y = view.getInt32(offset + 4, true), id = records[offset + 12];
    if (getBlock(x, y, z) !== id) writeCell(x, y, z, id);
  }
}

// A column made again, after the player left it and came back, gets its
// changes back at once. (A region holds whole chunk columns.)
const restoreChanges = (cx, cz) => rewriteRegionCells(regionCode(cx * CHW, cz * CHD), (x, z) => x === cx && z === cz);
onColumnLoad(restoreChanges);

// Another world: none of the old one's cells is a change in it.
export function clearChanges() {
  regions.clear();
  cellCount = 0;
}
