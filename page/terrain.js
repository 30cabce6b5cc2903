// Generated terrain and its streaming around the player.

// Chunk columns this close to the player's are made at once when missing, on
// the page's thread: the ground under the player is always there. Farther
// ones, up to the view distance, come from the chunk workers (streaming).
const GROUND_RADIUS = 2;
let viewDistance = GROUND_RADIUS;   // in chunk columns around the player's
// What generation depends on besides a cell's coordinates; the chunk workers
// are handed the same in a message.
let terrainOptions = {};
const GRASS = 1, DIRT = 2, STONE = 3;

const n2 = (x, z) => (Math.sin(0.08 * x) + Math.cos(0.07 * z)) * 0.5 + Math.sin(0.05 * (x + z)) * 0.5;

const terrainId = (y, h) => (y === h ? GRASS : y >= h - 2 ? DIRT : STONE);
const columnTop = (wx, wz) => 18 + Math.floor(10 * n2(wx, wz));

// The block that generation alone puts in a cell.
function terrainAt(wx, wy, wz) {
  const h = columnTop(wx, wz);
  return wy < 0 || wy > h ? 0 : terrainId(wy, h);
}

// Writes block column (lx, lz) of chunk column (cx, cz) straight into the
// chunk arrays, making and queueing exactly what setBlock(wx, y, wz, id, true)
// for y = 0..h would: within one chunk only its bottom and top cells can
// queue a key that the cells below have not queued already. `low` is the
// layer-0 chunk if the caller has it; `bottomQueued` says that the keys the
// bottom cell queues are already in the queue.
function fillColumn(cx, cz, lx, lz, low, bottomQueued) {
  const h = columnTop(cx * CHW + lx, cz * CHD + lz);
  for (let cy = 0; cy * CHH <= h; cy++) {
    const chunk = (cy === 0 && low) || chunkAt(cx, cy, cz) || createChunk(cx, cy, cz);
    const y0 = cy * CHH, top = Math.min(h, y0 + CHH - 1);
    for (let y = y0, i = idx(lx, 0, lz); y <= top; y++, i += CHW * CHD) chunk[i] = terrainId(y, h);
    if (cy > 0 || !bottomQueued) {
      schedule(cx, cy, cz);
      scheduleNeighbours(cx, cy, cz, lx, 0, lz);
    }
    if (top === y0 + CHH - 1) scheduleNeighbours(cx, cy, cz, lx, CHH - 1, lz);
  }
}

function genCol(wx, wz) {
  const cx = Math.floor(wx / CHW), cz = Math.floor(wz / CHD);
  fillColumn(cx, cz, wx - cx * CHW, wz - cz * CHD, undefined, false);
}

// The 256 genCol calls of one chunk column, in their order. The first block
// column queues the chunk and the one below it; after that, only columns on
// the chunk's sides can add keys at their bottom.
function genChunkColumn(x, z) {
  const low = chunkAt(x, 0, z) || createChunk(x, 0, z);
  for (let lx = 0; lx < CHW; lx++) {
    for (let lz = 0; lz < CHD; lz++) {
      const inner = lx > 0 && lx < CHW - 1 && lz > 0 && lz < CHD - 1;
      fillColumn(x, z, lx, lz, low, inner);
    }
  }
}

function ensureAround(px, pz) {
  const cx = Math.floor(px / CHW), cz = Math.floor(pz / CHD);
  for (let x = cx - GROUND_RADIUS; x <= cx + GROUND_RADIUS; x++) {
    for (let z = cz - GROUND_RADIUS; z <= cz + GROUND_RADIUS; z++) {
      if (columnGenerated(x, z)) continue;
      genChunkColumn(x, z);
      landColumn(x, z);
      schedule(x, 0, z);
    }
  }
}

function heightAt(wx, wz) {
  for (let y = CHH - 1; y >= 0; y--) {
    if (getBlock(wx, y, wz) !== 0) return y;
  }
  return 0;
}
