// The block catalogue and the chunk store: cells of 16×32×16 chunks, read
// and written by world coordinates.

export const COLORS = {
  grass: 0x6dbb6f, dirt: 0x7d5a40, stone: 0x8e8f91, planks: 0xb68c57, glass: 0xbfe1ff,
  sand: 0xeadf9f, wool: 0xe9e9e9, brick: 0xa05045, leaves: 0x6fbf6f,
};
export const BLOCKS = [
  { id: 0, name: 'air', solid: false, color: 0x000000 },
  { id: 1, name: 'grass', solid: true, color: COLORS.grass },
  { id: 2, name: 'dirt', solid: true, color: COLORS.dirt },
  { id: 3, name: 'stone', solid: true, color: COLORS.stone },
  { id: 4, name: 'planks', solid: true, color: COLORS.planks },
  { id: 5, name: 'glass', solid: false, color: COLORS.glass },
  { id: 6, name: 'sand', solid: true, color: COLORS.sand },
  { id: 7, name: 'wool', solid: true, color: COLORS.wool },
  { id: 8, name: 'brick', solid: true, color: COLORS.brick },
  { id: 9, name: 'leaves', solid: true, color: COLORS.leaves },
];
export const PICKABLE = [1, 2, 3, 4, 5, 6, 7, 8, 9];
export const isBlockId = id => Number.isInteger(id) && id >= 0 && id < BLOCKS.length;

export const CHW = 16, CHH = 32, CHD = 16;
export const CHUNK_CELLS = CHW * CHH * CHD;
export const world = new Map();     // chunk key text -> Uint8Array(8192) of block ids
export const toBuild = new Set();   // chunk keys waiting for a mesh rebuild, in insertion order

export const key = (cx, cy, cz) => cx + ',' + cy + ',' + cz;   // also a cell's key "x,y,z"
export const idx = (x, y, z) => (y * CHD + z) * CHW + x;
export const columnKey = (cx, cz) => cx + ',' + cz;   // a chunk column's

// Key texts of chunks near the origin are remembered under a small-integer
// code, so the hot paths look a key up instead of building its text per cell.
// Chunks farther out than the code covers fall back to building the text.
const KEY_SPAN_XZ = 4096, KEY_SPAN_Y = 64;
const keyTexts = new Map();
function cachedKey(cx, cy, cz) {
  const x = cx + KEY_SPAN_XZ / 2, y = cy + KEY_SPAN_Y / 2, z = cz + KEY_SPAN_XZ / 2;
  if (!(x >= 0 && x < KEY_SPAN_XZ && y >= 0 && y < KEY_SPAN_Y && z >= 0 && z < KEY_SPAN_XZ)) return key(cx, cy, cz);
  const code = (x * KEY_SPAN_XZ + z) * KEY_SPAN_Y + y;
  let text = keyTexts.get(code);
  if (text === undefined) keyTexts.set(code, text = key(cx, cy, cz));
  return text;
}

// The cache is let go of now and then, so that travel cannot grow it for ever.
const KEY_CACHE_LIMIT = 1 << 16;
export function trimKeyCache() {
  if (keyTexts.size > KEY_CACHE_LIMIT) keyTexts.clear();
}

export const chunkAt = (cx, cy, cz) => world.get(cachedKey(cx, cy, cz));

// The chunk layers each chunk column holds: "x,z" -> { cx, cz, layers: Set of
// chunk y }, so a column can be meshed or dropped without a search of the store.
export const columnLayers = new Map();

export function putChunk(cx, cy, cz, chunk) {
  world.set(key(cx, cy, cz), chunk);
  const k = columnKey(cx, cz);
  let column = columnLayers.get(k);
  if (!column) columnLayers.set(k, column = { cx, cz, layers: new Set() });
  column.layers.add(cy);
  return chunk;
}

export const createChunk = (cx, cy, cz) => putChunk(cx, cy, cz, new Uint8Array(CHUNK_CELLS));

// Lets go of every chunk of a chunk column: whoever keeps changes
// (changes.js) gives them back when it is made again.
export function dropColumn(cx, cz) {
  const k = columnKey(cx, cz), column = columnLayers.get(k);
  if (column) for (const cy of column.layers) world.delete(key(cx, cy, cz));
  columnLayers.delete(k);
  generatedColumns.delete(k);
  for (const listener of columnDropListeners) listener(cx, cz);
}

// Who must hear of a chunk column let go of, with its chunks (also every
// column when the world is another one).
const columnDropListeners = [];
export const onColumnDrop = listener => columnDropListeners.push(listener);

export function schedule(cx, cy, cz) {
  toBuild.add(cachedKey(cx, cy, cz));
}

export const scheduleKey = k => { toBuild.add(k); };
export const isScheduled = k => toBuild.has(k);

// Up to limit queued keys whose chunk exists, taken out of the queue. Keys
// whose chunk does not exist (the layer under the ground, the ring just
// outside the generated area) build nothing, so they are dropped without
// counting: counted, they were 46 of the 73 keys of a new start area and
// stretched its meshing from 9 frames to 25.
export function takeScheduled(limit, batch) {
  batch.length = 0;
  for (const k of toBuild) {
    if (!world.has(k)) toBuild.delete(k);
    else if (batch.length < limit) batch.push(k);
    else break;
  }
  for (const k of batch) toBuild.delete(k);
  return batch;
}

// The chunks besides the cell's own whose meshes can show a face against it.
export function scheduleNeighbours(cx, cy, cz, lx, ly, lz) {
  if (lx === 0) schedule(cx - 1, cy, cz);
  if (lx === CHW - 1) schedule(cx + 1, cy, cz);
  if (lz === 0) schedule(cx, cy, cz - 1);
  if (lz === CHD - 1) schedule(cx, cy, cz + 1);
  if (ly === 0) schedule(cx, cy - 1, cz);
  if (ly === CHH - 1) schedule(cx, cy + 1, cz);
}

export function getBlock(wx, wy, wz) {
  const cx = Math.floor(wx / CHW), cy = Math.floor(wy / CHH), cz = Math.floor(wz / CHD);
  const chunk = chunkAt(cx, cy, cz);
  return chunk === undefined ? 0 : chunk[idx(wx - cx * CHW, wy - cy * CHH, wz - cz * CHD)];
}

// The one change event: every cell setBlock writes is told to who must hear
// of it (saving, rooms), with its new id and where the change came from:
// this player, or the room (fromRoom: another player's edit, the room
// host's world). A cell that only comes back into the chunks (writeCell) is
// no change.
const blockChangeListeners = [];
export const onBlockChange = listener => blockChangeListeners.push(listener);

export function reportBlockChange(wx, wy, wz, id, fromRoom) {
  for (let i = 0; i < blockChangeListeners.length; i++) blockChangeListeners[i](wx, wy, wz, id, fromRoom);
}

export function setBlock(wx, wy, wz, id, fromRoom = false) {
  writeCell(wx, wy, wz, id);
  reportBlockChange(wx, wy, wz, id, fromRoom);
}

// Writes a cell into the chunks, telling no one: for a cell whose block is
// known already and only comes back into the chunks (a changed cell of a
// column made again, an edit that waited for its column's terrain).
export function writeCell(wx, wy, wz, id) {
  const cx = Math.floor(wx / CHW), cy = Math.floor(wy / CHH), cz = Math.floor(wz / CHD);
  const lx = wx - cx * CHW, ly = wy - cy * CHH, lz = wz - cz * CHD;
  const chunk = chunkAt(cx, cy, cz) || createChunk(cx, cy, cz);
  chunk[idx(lx, ly, lz)] = id;
  schedule(cx, cy, cz);
  scheduleNeighbours(cx, cy, cz, lx, ly, lz);
}

// Every chunk goes when the world is another one (a seed of its own).
export function clearChunks() {
  for (const { cx, cz } of [...columnLayers.values()]) dropColumn(cx, cz);
  world.clear();
  columnLayers.clear();
  toBuild.clear();
}

// Streaming fills a chunk column with terrain once. An edit can come first
// (from a player far away), and may even make the column's chunks; the
// changes give it back on top of the terrain when the column lands.
const generatedColumns = new Set();   // column keys

export const columnGenerated = (cx, cz) => generatedColumns.has(columnKey(cx, cz));

// Who must hear of every chunk column whose terrain has just been made
// (changes.js writes its changed cells back on top): each is called with the
// column's chunk x and z.
const columnLoadListeners = [];
export const onColumnLoad = listener => columnLoadListeners.push(listener);

export function landColumn(cx, cz) {
  generatedColumns.add(columnKey(cx, cz));
  for (const listener of columnLoadListeners) listener(cx, cz);
}
