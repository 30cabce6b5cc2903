// The hotbar, the block picker and the HUD's block name.

import { BLOCKS, PICKABLE } from './world.js';
import { HOTBAR_ACTIONS, isAction } from './bindings.js';

export const slots = PICKABLE.slice();   // the block of each hotbar slot, left to right
export let sel = 2;                       // the selected slot
export let pickerOpen = false;

const hotbar = document.getElementById('hotbar');
const bname = document.getElementById('bname');
const picker = document.getElementById('picker');
const pickerGrid = document.getElementById('pickerGrid');

const displayColour = id => '#' + BLOCKS[id].color.toString(16).padStart(6, '0');

function colourSquare(className, id) {
  const square = document.createElement('div');
  square.className = className;
  square.style.background = displayColour(id);
  return square;
}

function renderHotbar() {
  hotbar.replaceChildren();
  slots.forEach((id, i) => {
    const slot = document.createElement('div');
    slot.className = i === sel ? 'slot sel' : 'slot';
    slot.appendChild(colourSquare('swatch', id));
    hotbar.appendChild(slot);
  });
  bname.textContent = BLOCKS[slots[sel]].name;
}

function buildPicker() {
  pickerGrid.replaceChildren();
  for (const block of BLOCKS) {
    if (block.id === 0) continue;
    const item = document.createElement('div');
    item.className = 'item';
    item.title = block.name;
    item.appendChild(colourSquare('chip', block.id));
    item.addEventListener('click', () => {
      slots[sel] = block.id;
      renderHotbar();
      togglePicker(false);
    });
    pickerGrid.appendChild(item);
  }
}

export function togglePicker(state) {
  pickerOpen = state === undefined ? !pickerOpen : state;
  picker.style.display = pickerOpen ? 'flex' : 'none';
  if (pickerOpen) document.exitPointerLock();
}

export function selectSlot(i) {
  sel = i;
  renderHotbar();
}

// Slots by the physical key bound to them, whatever the layout prints on it.
export function hotbarKey(code) {
  const i = HOTBAR_ACTIONS.findIndex(action => isAction(code, action));
  if (i >= 0 && i < slots.length) selectSlot(i);
}

export function pickerKey(code) {
  if (isAction(code, 'picker')) togglePicker();
  else if (code === 'Escape' && pickerOpen) togglePicker(false);
}

// The block aimed at goes into the selected slot.
export function pickBlock(id) {
  if (id === 0) return;
  slots[sel] = id;
  renderHotbar();
}

// The next slot (step 1) or the one before (-1), round the ends.
export const stepSlot = step => selectSlot((sel + step + slots.length) % slots.length);

addEventListener('wheel', e => stepSlot(e.deltaY > 0 ? 1 : -1));

renderHotbar();
buildPicker();
