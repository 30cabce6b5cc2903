// The block textures, drawn on the page from the served files into one
// array texture (a layer a tile, so each tile's mipmaps are its own and
// nothing bleeds between tiles), and the materials of textured chunks: one
// for opaque faces and one, drawn after all opaque ones, for the faces of
// see-through blocks. Up close a texel stays a sharp square; far off the
// mipmaps blend it, so distant faces do not shimmer into stripes.

import { BLOCKS } from './world.js';
import { ATLAS_TILES, BLOCK_TEXTURES, TILE_PIXELS } from './mesher.js';

const TEXTURE_PATH = '/textures/';
const TILE_BYTES = TILE_PIXELS * TILE_PIXELS * 4;

// Each tile is drawn here, then copied into its layer.
const tileCanvas = document.createElement('canvas');
tileCanvas.width = tileCanvas.height = TILE_PIXELS;
const tileDrawing = tileCanvas.getContext('2d', { willReadFrequently: true });
const tileTexture = new THREE.DataArrayTexture(new Uint8Array(TILE_BYTES * ATLAS_TILES.length), TILE_PIXELS, TILE_PIXELS, ATLAS_TILES.length);
tileTexture.magFilter = THREE.NearestFilter;
tileTexture.minFilter = THREE.LinearMipmapLinearFilter;
tileTexture.generateMipmaps = true;

// The meshes' u holds the tile's layer plus the u within it (mesher.js).
function sampleTiles(shader) {
  shader.uniforms.tiles = { value: tileTexture };
  shader.vertexShader = 'varying vec2 vTileUv;\n'
    + shader.vertexShader.replace('#include <begin_vertex>', '#include <begin_vertex>\n\tvTileUv = uv;');
  shader.fragmentShader = 'uniform highp sampler2DArray tiles;\nvarying vec2 vTileUv;\n'
    + shader.fragmentShader.replace('#include <map_fragment>',
      'float tileLayer = floor(vTileUv.x);\n\tdiffuseColor *= texture(tiles, vec3(vTileUv.x - tileLayer, vTileUv.y, tileLayer));');
}

function texturedMaterial(transparent) {
  const material = new THREE.MeshLambertMaterial({ vertexColors: true, transparent });
  material.onBeforeCompile = sampleTiles;
  return material;
}

// By geometry group: the opaque faces, then the see-through ones.
export const texturedMaterials = [texturedMaterial(false), texturedMaterial(true)];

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

// The drawn tile into its layer, bottom row first as the texture's v runs.
function copyTile(tile) {
  const pixels = tileDrawing.getImageData(0, 0, TILE_PIXELS, TILE_PIXELS).data, row = TILE_PIXELS * 4;
  for (let y = 0; y < TILE_PIXELS; y++) {
    tileTexture.image.data.set(pixels.subarray(y * row, (y + 1) * row), tile * TILE_BYTES + (TILE_PIXELS - 1 - y) * row);
  }
  tileTexture.needsUpdate = true;
}

// Each step from drawing to copying runs in one go, so the tiles loading
// together share the one drawing canvas.
async function drawTile(name, tile) {
  tileDrawing.fillStyle = tileColour(name);
  tileDrawing.fillRect(0, 0, TILE_PIXELS, TILE_PIXELS);
  copyTile(tile);
  const image = new Image();
  image.src = TEXTURE_PATH + name + '.png';
  try {
    await image.decode();
  } catch {
    throw new Error(name + '.png');
  }
  tileDrawing.clearRect(0, 0, TILE_PIXELS, TILE_PIXELS);
  tileDrawing.drawImage(image, 0, 0, TILE_PIXELS, TILE_PIXELS);
  copyTile(tile);
}
