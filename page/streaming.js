// Streaming past the ground under the player: the chunk columns within the
// view distance are generated and meshed by chunk workers, and the page's
// thread only puts their answers in place, a few milliseconds a frame.
// Columns far behind the player are dropped. At the shortest view distance
// the ground (GROUND_RADIUS) is the whole view, as it always was: no worker
// is started and nothing changes hands.
//
// A column is generated one ring past the view distance, and meshed by a
// worker only once its four neighbours are there, so its mesh is final: a
// neighbour coming later could only cover faces it shows.

import { clamp, fitFog } from './scene.js';
import { CHD, CHUNK_CELLS, CHW, chunkAt, clearChunks, columnGenerated, columnKey, columnLayers, dropColumn, isScheduled, key, landColumn, onColumnLoad, putChunk, scheduleKey, trimKeyCache, world } from './world.js';
import { GROUND_RADIUS, genChunkColumn, setWorldSeed, trimColumnTops, worldSeed } from './terrain.js';
import { meshReach } from './mesher.js';
import { chunkGeometry, dropMesh, dropMeshes, noteMeshJob, showGeometry, takeFailedMeshJob, takeMeshJob, texturedBlocks } from './chunkmeshes.js';
import { workerOf } from './workers.js';

const VIEW_DISTANCE_MIN = GROUND_RADIUS, VIEW_DISTANCE_MAX = 12;
const UNLOAD_MARGIN = 3;       // chunk columns kept past the view distance before they are dropped
const WORKER_COUNT = 2;
const WORKER_JOBS_AHEAD = 3;   // jobs each worker holds, so that it never waits for the page's thread
const APPLY_MS = 3;            // the page's time per frame for putting answers in place
const MESHES_PER_FRAME = 16;   // new geometry a frame, all of which is uploaded when it is drawn
// The fog is whole this far past the nearest the world's edge can be (the
// view distance in blocks): there a quarter of it hides the edge, and at
// the shortest distance the ground near the player keeps its colours.
const FOG_PAST_EDGE = 12;

export let viewDistance = GROUND_RADIUS;   // in chunk columns around the player's
const chunkWorkers = [];       // { worker, jobs: how many of its jobs are unanswered }
const columnJobs = new Set();  // column keys whose terrain a worker is making
const generateJobs = new Map(); // job number -> [cx, cz] of the column it makes
const meshWanted = new Set();  // column keys to be meshed by a worker, nearest first
const arrivals = [];           // workers' answers waiting for a frame
let streamX = NaN, streamZ = NaN;   // the player's chunk column when streaming last looked
let wanted = [];               // [cx, cz] of the columns to generate, nearest first
let wantedAt = 0;              // those before it are generated or on their way
let lastJob = 0;
let terrainFromJob = 0;        // terrain answered to jobs before this one is another seed's

const streaming = () => viewDistance > GROUND_RADIUS;
const columnsFrom = (cx, cz) => Math.max(Math.abs(cx - streamX), Math.abs(cz - streamZ));

// Whether the chunk column is within what streaming keeps; before it has
// looked at all, everything is.
export const isColumnKept = (cx, cz) => !(columnsFrom(cx, cz) > viewDistance + UNLOAD_MARGIN);

// Sets how many chunk columns around the player's are drawn: a whole number
// from 2 to 12 (others are rounded and clamped). It applies from the next frame.
export function setViewDistance(n) {
  const distance = clamp(Math.round(n), VIEW_DISTANCE_MIN, VIEW_DISTANCE_MAX);
  if (Number.isNaN(distance)) throw new RangeError(`view distance must be a number, not ${n}`);
  viewDistance = distance;
  fitFog(viewDistance * CHW + FOG_PAST_EDGE);
  streamX = streamZ = NaN;
  return distance;
}

function startChunkWorkers() {
  for (let i = 0; i < WORKER_COUNT; i++) {
    const entry = { worker: workerOf('chunkWorker'), jobs: 0 };
    // A worker that answers gets its next job at once, not a frame later.
    entry.worker.onmessage = ({ data }) => {
      if (data.job !== undefined) entry.jobs--;
      arrivals.push(data);
      if (streaming()) feedWorkers();
    };
    entry.worker.onerror = e => console.error('chunk worker:', e.message);
    entry.worker.postMessage({ t: 'terrain', seed: worldSeed });
    chunkWorkers.push(entry);
  }
}

// Every chunk column within reach of (cx, cz), nearest first.
function columnsAround(cx, cz, reach) {
  const out = [];
  for (let x = cx - reach; x <= cx + reach; x++) for (let z = cz - reach; z <= cz + reach; z++) out.push([x, z]);
  const far = ([x, z]) => (x - cx) ** 2 + (z - cz) ** 2;
  return out.sort((a, b) => far(a) - far(b));
}

// Called each frame with the player's position, after ensureAround.
export function streamAround(px, pz) {
  const cx = Math.floor(px / CHW), cz = Math.floor(pz / CHD);
  if (cx !== streamX || cz !== streamZ) {
    streamX = cx;
    streamZ = cz;
    wanted = streaming() ? columnsAround(cx, cz, viewDistance + 1) : [];
    wantedAt = 0;
    dropFarColumns();
  } else if (columnLayers.size > (2 * (viewDistance + UNLOAD_MARGIN) + 1) ** 2) {
    dropFarColumns();   // edits far away made chunks
  }
  if (streaming()) feedWorkers();
}

// Another seed's terrain: what was generated for the old one goes, and is
// generated anew as streaming comes to it. The workers make the new one from
// their next job on; what they answer to jobs sent before is dropped.
// Answers whether the seed changed.
export function switchTerrain(seed) {
  if (!setWorldSeed(seed)) return false;
  resetTerrain();
  return true;
}

// The terrain made anew, as at load.
export function resetTerrain() {
  clearChunks();
  dropMeshes();
  columnJobs.clear();
  generateJobs.clear();
  meshWanted.clear();
  arrivals.length = 0;
  terrainFromJob = lastJob + 1;
  for (const { worker } of chunkWorkers) worker.postMessage({ t: 'terrain', seed: worldSeed });
  streamX = streamZ = NaN;
}

function dropFarColumns() {
  const keep = viewDistance + UNLOAD_MARGIN;
  for (const [k, { cx, cz, layers }] of columnLayers) {
    if (columnsFrom(cx, cz) <= keep) continue;
    for (const cy of layers) dropMesh(key(cx, cy, cz));
    dropColumn(cx, cz);
    meshWanted.delete(k);
  }
  trimKeyCache();
  trimColumnTops();
}

function idlestWorker() {
  let best = chunkWorkers[0];
  for (const entry of chunkWorkers) if (entry.jobs < best.jobs) best = entry;
  return best;
}

// Meshing what is there goes before generating more.
function feedWorkers() {
  if (chunkWorkers.length === 0) startChunkWorkers();
  for (;;) {
    const entry = idlestWorker();
    if (entry.jobs >= WORKER_JOBS_AHEAD || !(sendMeshJobs(entry) || sendGenerateJob(entry))) return;
  }
}

function sendGenerateJob(entry) {
  for (; wantedAt < wanted.length; wantedAt++) {
    const [cx, cz] = wanted[wantedAt], k = columnKey(cx, cz);
    if (columnGenerated(cx, cz) || columnJobs.has(k)) continue;
    columnJobs.add(k);
    generateJobs.set(++lastJob, [cx, cz]);
    entry.worker.postMessage({ t: 'generate', job: lastJob, cx, cz });
    entry.jobs++;
    return true;
  }
  return false;
}

// Sends the chunks of the first column waiting to be meshed, each with copies
// of the cells the mesher reads. Chunks queued for a rebuild here are left to it.
function sendMeshJobs(entry) {
  for (const k of meshWanted) {
    meshWanted.delete(k);
    const column = columnLayers.get(k);
    if (!column || !meshable(column.cx, column.cz)) continue;
    const { cx, cz } = column;
    for (const cy of column.layers) {
      const ck = key(cx, cy, cz);
      if (!world.has(ck) || isScheduled(ck)) continue;
      const job = ++lastJob;
      noteMeshJob(ck, job);
      const reach = meshReach(texturedBlocks);
      const cells = reach.map(([dx, dy, dz]) => world.get(key(cx + dx, cy + dy, cz + dz))?.slice() ?? null);
      const request = { t: 'mesh', job, cx, cy, cz, textured: texturedBlocks, cells };
      entry.worker.postMessage(request, cells.filter(Boolean).map(c => c.buffer));
      entry.jobs++;
    }
    return true;
  }
  return false;
}

// The columns whose cells a column's meshes read, as offsets: its own and
// the four beside it; textured, corner shading reads the diagonal ones too.
const FLAT_MESH_COLUMNS = [[0, 0], [1, 0], [-1, 0], [0, 1], [0, -1]];
const TEXTURED_MESH_COLUMNS = [...FLAT_MESH_COLUMNS, [1, 1], [1, -1], [-1, 1], [-1, -1]];
const meshColumns = () => (texturedBlocks ? TEXTURED_MESH_COLUMNS : FLAT_MESH_COLUMNS);

const meshable = (cx, cz) => columnsFrom(cx, cz) <= viewDistance
  && meshColumns().every(([dx, dz]) => columnGenerated(cx + dx, cz + dz));

// A column that lands may complete itself and the columns around it.
function queueMeshes(cx, cz) {
  if (!streaming()) return;
  for (const [dx, dz] of meshColumns()) {
    if (meshable(cx + dx, cz + dz)) meshWanted.add(columnKey(cx + dx, cz + dz));
  }
}
onColumnLoad(queueMeshes);

/* the workers' answers, put in place in the frame loop */

const ARRIVAL_STEPS = {
  generated: landWorkerColumn,
  mesh: showWorkerMesh,
  failed: takeFailedJob,
};

// An answer that cannot be put in place is told and left behind, so the
// ones after it still come.
export function applyStreamed() {
  const until = performance.now() + APPLY_MS;
  let at = 0, meshesShown = 0;
  while (at < arrivals.length && performance.now() < until) {
    const answer = arrivals[at];
    if (answer.t === 'mesh' && ++meshesShown > MESHES_PER_FRAME) break;
    at++;
    try {
      ARRIVAL_STEPS[answer.t](answer);
    } catch (e) {
      console.error(`chunk worker answer "${answer.t}" not put in place:`, e);
      // The page meshes such a chunk itself.
      if (answer.t === 'mesh') scheduleKey(key(answer.cx, answer.cy, answer.cz));
    }
  }
  arrivals.splice(0, at);
}

// A job the worker could not do is done here instead: a column's terrain at
// once, a chunk's mesh by the page's own rebuild.
function takeFailedJob({ job, reason }) {
  console.error('chunk worker job failed:', reason);
  const column = generateJobs.get(job);
  if (!column) return takeFailedMeshJob(job);
  const [cx, cz] = column;
  generateJobs.delete(job);
  columnJobs.delete(columnKey(cx, cz));
  if (job < terrainFromJob || !isColumnKept(cx, cz) || columnGenerated(cx, cz)) return;
  genChunkColumn(cx, cz);
  landColumn(cx, cz);
}

// Terrain goes under what edits already put in the column's chunks, as
// genChunkColumn writes it; the column's changed cells are written back on
// top (landColumn).
function landWorkerColumn({ job, cx, cz, layers, cells }) {
  generateJobs.delete(job);
  if (job < terrainFromJob) return;
  columnJobs.delete(columnKey(cx, cz));
  if (!isColumnKept(cx, cz) || columnGenerated(cx, cz)) return;
  layers.forEach((cy, i) => {
    const have = chunkAt(cx, cy, cz), terrain = cells[i];
    if (!have) return putChunk(cx, cy, cz, terrain);
    for (let c = 0; c < CHUNK_CELLS; c++) if (terrain[c] !== 0) have[c] = terrain[c];
  });
  landColumn(cx, cz);
}

// An answer is stale if the chunk was dropped, built here since, or written
// to (a rebuild is queued) while the worker meshed it. One made before the
// player turned textured blocks on or off is built again here.
function showWorkerMesh({ job, cx, cy, cz, textured, opaqueLen, attributes }) {
  const k = key(cx, cy, cz);
  if (!takeMeshJob(k, job) || isScheduled(k) || !world.has(k)) return;
  if (textured !== texturedBlocks) return scheduleKey(k);
  showGeometry(k, chunkGeometry(attributes, opaqueLen, cx, cy, cz), textured);
}

setViewDistance(GROUND_RADIUS);
