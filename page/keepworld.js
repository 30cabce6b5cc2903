// Keeping a room's world after its room host is gone: the world as this
// page has it goes, in the stored form, into a slot of its own.

// The slot's name comes from the time it is kept, never from typed text,
// so it can neither clash with the player's own world nor be a name the
// slots refuse.
const KEPT_SLOT_PREFIX = 'room-world-';
const KEEP_TEXT = {
  keeping: 'Zachowywanie świata pokoju…',
  kept: 'Świat pokoju zachowany jako „{slot}”.',
  failed: 'Nie udało się zachować świata pokoju — spróbuj jeszcze raz. Powód: ',
};

const keepWorldButton = document.getElementById('btnKeepWorld');

function offerKeepWorld() {
  keepWorldButton.style.display = 'block';
  keepWorldButton.disabled = false;
}

// Answers the slot's name once the world is in it; a failure is told and
// the button offered again, with nothing lost.
async function keepRoomWorld() {
  const slot = KEPT_SLOT_PREFIX + Date.now();
  keepWorldButton.disabled = true;
  worldStatus(KEEP_TEXT.keeping);
  try {
    await writeSlot(slot, await runPaced(packCellsSteps(changedCells.entries(), changedCells.size, worldSeed)).done);
  } catch (e) {
    worldStatus(KEEP_TEXT.failed + reasonOf(e));
    keepWorldButton.disabled = false;
    return null;
  }
  worldStatus(KEEP_TEXT.kept.replace('{slot}', slot));
  keepWorldButton.style.display = 'none';
  return slot;
}

keepWorldButton.addEventListener('click', keepRoomWorld);
