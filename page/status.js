// The world status line: what saving, the world list and the settings tell
// the player.

const worldStatusLine = document.getElementById('worldStatus');
export const worldStatus = text => { worldStatusLine.textContent = text; };
