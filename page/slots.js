// Save slots: the desktop program's sfSave/sfLoad/sfRemove, localStorage in
// a browser.

const LOCAL_PREFIX = 'stonefold-slot:';
// The desktop program's answer for a slot that was never saved.
const MISSING_SLOT = /: no such file or directory$/i;

const hasHostSlots = () => typeof window.sfSave === 'function' && typeof window.sfLoad === 'function';
// Another copy of the desktop program writes this saves folder: its world is
// never overwritten, so this one plays without saving.
export const savesInUse = () => window.sfSavesInUse === true;

export async function writeSlot(id, data) {
  if (!hasHostSlots()) return localStorage.setItem(LOCAL_PREFIX + id, data);
  const answer = await sfSave({ ID: id, Data: data });
  if (answer.ok !== 'true') throw new Error(answer.err);
}

// The slot's text, or null when it was never saved.
export async function readSlot(id) {
  if (!hasHostSlots()) return localStorage.getItem(LOCAL_PREFIX + id);
  const answer = await sfLoad({ ID: id });
  if (answer.ok === 'true') return answer.data;
  if (MISSING_SLOT.test(answer.err)) return null;
  throw new Error(answer.err);
}

// Removing a slot that does not exist is no failure.
export async function removeSlot(id) {
  if (!hasHostSlots()) return localStorage.removeItem(LOCAL_PREFIX + id);
  const answer = await sfRemove({ ID: id });
  if (answer.ok !== 'true') throw new Error(answer.err);
}
