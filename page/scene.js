// The scene, its camera, renderer and lights.

const scene = new THREE.Scene();
scene.background = new THREE.Color(0x87c6ff);
const cam = new THREE.PerspectiveCamera(75, innerWidth / innerHeight, 0.1, 1000);
cam.rotation.order = 'YXZ';
const renderer = new THREE.WebGLRenderer({ antialias: false });
renderer.setSize(innerWidth, innerHeight);
const canvas = renderer.domElement;
document.body.appendChild(canvas);
scene.add(new THREE.AmbientLight(0xffffff, 0.85));
const sun = new THREE.DirectionalLight(0xffffff, 0.9);
sun.position.set(60, 120, 40);
scene.add(sun);

const clamp = (v, a, b) => Math.max(a, Math.min(b, v));
