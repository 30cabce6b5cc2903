// Chunk meshes in the scene, built from the rebuild queue a few per frame.

import { scene } from './scene.js';
import { CHD, CHH, CHW, key, scheduleKey, takeScheduled, world } from './world.js';
import { meshAttributes, meshChunk, meshOpaqueLen } from './mesher.js';
import { texturedMaterials } from './atlas.js';

export const meshes = new Map();    // chunk key -> mesh in the scene
const chunkMaterial = new THREE.MeshLambertMaterial({ vertexColors: true });
export let texturedBlocks = false;  // chunks are meshed with textures (texturedMaterials) rather than flat colours

// Every chunk is built again the new way; until then it keeps its old mesh.
export function setTexturedBlocks(on) {
  if (on === texturedBlocks) return;
  texturedBlocks = on;
  for (const k of meshes.keys()) scheduleKey(k);
}

const CHUNK_RADIUS = Math.ceil(Math.hypot(CHW, CHH, CHD) / 2);

// Fresh memory is slow to touch (tens of microseconds per 4 KiB page), and a
// chunk's three attributes take a few hundred KiB. So attribute arrays are
// exact-length views over pooled buffers: a disposed geometry hands its buffers
// back, and the pool starts out with buffers already touched for the start area.
const bufferPool = new Map();   // capacity in bytes (a power of two) -> free ArrayBuffers

const poolCapacity = bytes => 2 ** Math.ceil(Math.log2(Math.max(bytes, 4096)));

function takeBuffer(bytes) {
  const capacity = poolCapacity(bytes);
  return bufferPool.get(capacity)?.pop() || new ArrayBuffer(capacity);
}

function giveBuffer(buffer) {
  const free = bufferPool.get(buffer.byteLength);
  if (free) free.push(buffer); else bufferPool.set(buffer.byteLength, [buffer]);
}

// Writes one value per page so the memory is really mapped before it is needed.
function touchedBuffer(capacity) {
  const buffer = new ArrayBuffer(capacity), words = new Float32Array(buffer);
  for (let i = 0; i < words.length; i += 1024) words[i] = 1;
  return buffer;
}

// Three per chunk of the start area, whose attributes take 2 KiB to 90 KiB
// (14 chunks need 64 KiB, 11 need 128 KiB), plus two spare chunks per size for
// the rebuilds while it is meshed: about 8 MB, touched once at load.
const START_BUFFERS = [[4096, 6], [16384, 6], [65536, 48], [131072, 39]];
for (const [capacity, count] of START_BUFFERS) for (let i = 0; i < count; i++) giveBuffer(touchedBuffer(capacity));

function pooledCopy(values) {
  const array = new Float32Array(takeBuffer(values.byteLength), 0, values.length);
  array.set(values);
  return array;
}

// Listens once, so a second dispose cannot hand the same buffers out twice.
function recycleBuffers(event) {
  event.target.removeEventListener('dispose', recycleBuffers);
  for (const attribute of Object.values(event.target.attributes)) giveBuffer(attribute.array.buffer);
}

// Every vertex of a chunk lies in the chunk's box: the sphere around that box
// serves for culling and spares the renderer a pass over the vertices.
// opaqueLen: how many of the position numbers belong to opaque faces.
export function chunkGeometry(attributes, opaqueLen, cx, cy, cz) {
  const geo = new THREE.BufferGeometry();
  for (const [name, values, itemSize] of attributes) geo.setAttribute(name, new THREE.BufferAttribute(values, itemSize));
  if (geo.hasAttribute('uv')) addFaceGroups(geo, opaqueLen / 3);
  const centre = new THREE.Vector3((cx + 0.5) * CHW, (cy + 0.5) * CHH, (cz + 0.5) * CHD);
  geo.boundingSphere = new THREE.Sphere(centre, CHUNK_RADIUS);
  return geo;
}

// The two groups of textured faces: opaque, then see-through.
function addFaceGroups(geo, opaqueVertices) {
  const vertices = geo.getAttribute('position').count;
  geo.addGroup(0, opaqueVertices, 0);
  geo.addGroup(opaqueVertices, vertices - opaqueVertices, 1);
}

// The geometry of the chunk the mesher just built, in pooled buffers.
function meshGeometry(cx, cy, cz) {
  const pooled = meshAttributes().map(([name, values, itemSize]) => [name, pooledCopy(values), itemSize]);
  const geo = chunkGeometry(pooled, meshOpaqueLen, cx, cy, cz);
  geo.addEventListener('dispose', recycleBuffers);
  return geo;
}

// Chunks whose mesh a worker is making: key -> the job's number. A mesh
// built here meanwhile is newer, so it takes the key out and the worker's
// answer is dropped.
const meshJobs = new Map();
export const noteMeshJob = (k, job) => { meshJobs.set(k, job); };

// Whether a worker's answer is the latest job for its chunk; it is then
// no longer awaited.
export function takeMeshJob(k, job) {
  if (meshJobs.get(k) !== job) return false;
  meshJobs.delete(k);
  return true;
}

// A mesh job the worker could not do: its chunk is rebuilt here.
export function takeFailedMeshJob(job) {
  for (const [k, awaited] of meshJobs) {
    if (awaited !== job) continue;
    meshJobs.delete(k);
    scheduleKey(k);
    return;
  }
}

export function buildChunk(cx, cy, cz) {
  const k = key(cx, cy, cz), chunk = world.get(k);
  if (!chunk) return;
  meshJobs.delete(k);
  meshChunk(chunk, cx, cy, cz, texturedBlocks);
  showGeometry(k, meshGeometry(cx, cy, cz), texturedBlocks);
}

export function showGeometry(k, geo, textured) {
  const mesh = meshes.get(k), material = textured ? texturedMaterials : chunkMaterial;
  if (mesh) {
    mesh.geometry.dispose();
    mesh.geometry = geo;
    mesh.material = material;
  } else {
    const made = new THREE.Mesh(geo, material);
    meshes.set(k, made);
    scene.add(made);
  }
}

// Takes a chunk's mesh out of the scene and frees its geometry.
export function dropMesh(k) {
  meshJobs.delete(k);
  const mesh = meshes.get(k);
  if (!mesh) return;
  scene.remove(mesh);
  mesh.geometry.dispose();
  meshes.delete(k);
}

export function dropMeshes() {
  meshJobs.clear();
  for (const mesh of meshes.values()) {
    scene.remove(mesh);
    mesh.geometry.dispose();
  }
  meshes.clear();
}

// Builds up to limit queued chunks.
const remeshBatch = [];
export function remeshTick(limit = 3) {
  for (const k of takeScheduled(limit, remeshBatch)) {
    const [cx, cy, cz] = k.split(',').map(Number);
    buildChunk(cx, cy, cz);
  }
}
