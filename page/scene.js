// The scene, its camera, renderer and lights.

const SKY = 0x87c6ff;
export const scene = new THREE.Scene();
scene.background = new THREE.Color(SKY);
// The world's edge fades into the sky: fog of the sky's colour thickens over
// the last FOG_BAND blocks before it. fitFog sets how far the edge is.
const FOG_BAND = 16;
scene.fog = new THREE.Fog(SKY, 0, 1);
export const cam = new THREE.PerspectiveCamera(75, innerWidth / innerHeight, 0.1, 1000);
cam.rotation.order = 'YXZ';
export const renderer = new THREE.WebGLRenderer({ antialias: false });
renderer.setSize(innerWidth, innerHeight);
export const canvas = renderer.domElement;
document.body.appendChild(canvas);
scene.add(new THREE.AmbientLight(0xffffff, 0.85));
const sun = new THREE.DirectionalLight(0xffffff, 0.9);
sun.position.set(60, 120, 40);
scene.add(sun);

// The camera stands at the player's eye, turned as the player looks.
export const placeCamera = (x, y, z) => { cam.position.set(x, y, z); };
export const turnCamera = (pitch, yaw) => { cam.rotation.set(pitch, yaw, 0); };

export function setFieldOfView(degrees) {
  cam.fov = degrees;
  cam.updateProjectionMatrix();
}

addEventListener('resize', () => {
  cam.aspect = innerWidth / innerHeight;
  cam.updateProjectionMatrix();
  renderer.setSize(innerWidth, innerHeight);
});

export function fitFog(reach) {
  scene.fog.near = reach - FOG_BAND;
  scene.fog.far = reach;
}

export const clamp = (v, a, b) => Math.max(a, Math.min(b, v));
