// The frame loop.

let last = 0;

function loop(t) {
  try {
    const dt = Math.min((t - last) / 1000, 0.05);
    last = t;
    if (!pickerOpen) {
      move(dt);
      streamAround(player.pos.x, player.pos.z);
      ensureAround(player.pos.x, player.pos.z);
    }
    remeshTick(3);
    applyStreamed();
    mpTick(dt);
    renderer.render(scene, cam);
    countFrame(t);
  } finally {
    // A failing step must not end the game: the next frame is still asked for.
    requestAnimationFrame(loop);
  }
}

last = performance.now();
requestAnimationFrame(loop);

addEventListener('resize', () => {
  cam.aspect = innerWidth / innerHeight;
  cam.updateProjectionMatrix();
  renderer.setSize(innerWidth, innerHeight);
});
