// The block texture atlas, drawn on the page from the served textures, and
// the materials of textured chunks: one for opaque faces and one, drawn
// after all opaque ones, for the faces of see-through blocks.

import { BLOCKS } from './world.js';
import { ATLAS_COLUMNS, ATLAS_ROWS, ATLAS_TILES, BLOCK_TEXTURES, TILE_PIXELS } from './mesher.js';

const TEXTURE_PATH = '/textures/';

const atlasCanvas = document.createElement('canvas');
atlasCanvas.width = ATLAS_COLUMNS * TILE_PIXELS;
atlasCanvas.height = ATLAS_ROWS * TILE_PIXELS;
const atlasDrawing = atlasCanvas.getContext('2d');
const atlasTexture = new THREE.CanvasTexture(atlasCanvas);
atlasTexture.magFilter = atlasTexture.minFilter = THREE.NearestFilter;
atlasTexture.generateMipmaps = false;

// By geometry group: the opaque faces, then the see-through ones.
export const texturedMaterials = [
  new THREE.MeshLambertMaterial({ map: atlasTexture, vertexColors: true }),
  new THREE.MeshLambertMaterial({ map: atlasTexture, vertexColors: true, transparent: true }),
];

let atlasLoading = null;   // the promise of the tiles being drawn, once asked for

// Draws every tile once. Resolves when all are in; rejects naming the files
// that could not be loaded, whose tiles keep their block's flat colour (a
// later call tries them again).
export function loadAtlas() {
  atlasLoading ??= Promise.allSettled(ATLAS_TILES.map(drawTile)).then(results => {
    const failed = results.filter(r => r.status === 'rejected').map(r => r.reason.message);
    if (failed.length === 0) return;
    atlasLoading = null;
    throw new Error(failed.join(', '));
  });
  return atlasLoading;
}

// The flat colour of the first block that wears the texture.
function tileColour(name) {
  const block = BLOCKS.find(b => BLOCK_TEXTURES[b.name]?.includes(name));
  return '#' + block.color.toString(16).padStart(6, '0');
}

async function drawTile(name, tile) {
  const x = (tile % ATLAS_COLUMNS) * TILE_PIXELS, y = Math.floor(tile / ATLAS_COLUMNS) * TILE_PIXELS;
  atlasDrawing.fillStyle = tileColour(name);
  atlasDrawing.fillRect(x, y, TILE_PIXELS, TILE_PIXELS);
  atlasTexture.needsUpdate = true;
  const image = new Image();
  image.src = TEXTURE_PATH + name + '.png';
  try {
    await image.decode();
  } catch {
    throw new Error(name + '.png');
  }
  atlasDrawing.clearRect(x, y, TILE_PIXELS, TILE_PIXELS);
  atlasDrawing.drawImage(image, x, y, TILE_PIXELS, TILE_PIXELS);
  atlasTexture.needsUpdate = true;
}
