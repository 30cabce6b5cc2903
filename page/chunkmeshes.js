// Chunk meshes in the scene, built from the rebuild queue a few per frame.

const meshes = new Map();    // chunk key -> mesh in the scene
const chunkMaterial = new THREE.MeshLambertMaterial({ vertexColors: true });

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

function pooledAttribute(source) {
  const array = new Float32Array(takeBuffer(meshLen * 4), 0, meshLen);
  array.set(source.subarray(0, meshLen));
  return new THREE.BufferAttribute(array, 3);
}

// Listens once, so a second dispose cannot hand the same buffers out twice.
function recycleBuffers(event) {
  event.target.removeEventListener('dispose', recycleBuffers);
  for (const attribute of Object.values(event.target.attributes)) giveBuffer(attribute.array.buffer);
}

function meshGeometry(cx, cy, cz) {
  const geo = new THREE.BufferGeometry();
  geo.setAttribute('position', pooledAttribute(meshPos));
  geo.setAttribute('normal', pooledAttribute(meshNrm));
  geo.setAttribute('color', pooledAttribute(meshCol));
  geo.addEventListener('dispose', recycleBuffers);
  const centre = new THREE.Vector3((cx + 0.5) * CHW, (cy + 0.5) * CHH, (cz + 0.5) * CHD);
  geo.boundingSphere = new THREE.Sphere(centre, CHUNK_RADIUS);
  return geo;
}

function buildChunk(cx, cy, cz) {
  const k = key(cx, cy, cz), chunk = world.get(k);
  if (!chunk) return;
  meshChunk(chunk, cx, cy, cz);
  const geo = meshGeometry(cx, cy, cz), mesh = meshes.get(k);
  if (mesh) {
    mesh.geometry.dispose();
    mesh.geometry = geo;
  } else {
    const made = new THREE.Mesh(geo, chunkMaterial);
    meshes.set(k, made);
    scene.add(made);
  }
}

function dropMeshes() {
  for (const mesh of meshes.values()) {
    scene.remove(mesh);
    mesh.geometry.dispose();
  }
  meshes.clear();
}

// Builds up to limit queued chunks. Keys whose chunk does not exist (the
// layer under the ground, the ring just outside the generated area) build
// nothing, so they are dropped without counting: counted, they were 46 of the
// 73 keys of a new start area and stretched its meshing from 9 frames to 25.
function remeshTick(limit = 3) {
  const batch = [];
  for (const k of toBuild) {
    if (!world.has(k)) toBuild.delete(k);
    else if (batch.length < limit) batch.push(k);
    else break;
  }
  for (const k of batch) {
    toBuild.delete(k);
    const [cx, cy, cz] = k.split(',').map(Number);
    buildChunk(cx, cy, cz);
  }
}
