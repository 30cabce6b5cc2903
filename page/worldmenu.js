// The world list in the start menu: choosing, making, renaming and deleting
// worlds, by mouse or keyboard, with questions asked in the menu itself.

import { fillIn } from './text.js';
import { clamp } from './scene.js';
import { clearTypedName, clearTypedWorld, tellInMenu, typedWorld } from './menu.js';
import { chooseWorld, chosenWorld, createWorld, deleteWorld, renameWorld, worlds, worldsReady } from './worlds.js';
import { isStarting, startOwnWorld } from './start.js';

const worldListBox = document.getElementById('worldList');
const menuAsk = document.getElementById('menuAsk');

const MENU_TEXT = {
  askDelete: 'Usunąć świat „{name}”? Tego nie da się cofnąć.',
  noWorld: 'Najpierw wybierz świat z listy.',
  noName: 'Wpisz nową nazwę w polu „Nazwa świata”.',
  seed: 'seed {seed}',
};

const playedText = ms => new Date(ms).toLocaleString('pl-PL', { dateStyle: 'short', timeStyle: 'short' });

// Names are set as text, never as markup.
function worldItem(entry) {
  const item = document.createElement('li'), name = document.createElement('span'), about = document.createElement('span');
  item.role = 'option';
  item.ariaSelected = String(entry === chosenWorld);
  name.className = 'name';
  name.textContent = entry.name;
  about.className = 'about';
  about.textContent = fillIn(MENU_TEXT.seed, { seed: entry.seed }) + ' · ' + playedText(entry.played);
  item.append(name, about);
  item.addEventListener('click', () => showChosen(entry));
  return item;
}

export function showWorlds() {
  worldListBox.replaceChildren(...worlds.map(worldItem));
  worldListBox.querySelector('[aria-selected=true]')?.scrollIntoView({ block: 'nearest' });
}

function showChosen(entry) {
  chooseWorld(entry);
  tellInMenu('');
  showWorlds();
}

// Asks a yes-or-no question in the menu; "Nie" has the keyboard, so Enter
// alone never deletes. Answers a promise of the answer.
let answerAsk = null;
function askInMenu(text) {
  answerAsk?.(false);
  document.getElementById('menuAskText').textContent = text;
  menuAsk.hidden = false;
  document.getElementById('btnAskNo').focus();
  return new Promise(resolve => {
    answerAsk = yes => {
      answerAsk = null;
      menuAsk.hidden = true;
      worldListBox.focus();
      resolve(yes);
    };
  });
}

document.getElementById('btnAskYes').addEventListener('click', () => answerAsk?.(true));
document.getElementById('btnAskNo').addEventListener('click', () => answerAsk?.(false));

function newWorld() {
  if (isStarting()) return;
  const { name, seedText } = typedWorld();
  createWorld(name, seedText);
  clearTypedWorld();
  showChosen(chosenWorld);
}

function renameChosen() {
  if (!chosenWorld) return tellInMenu(MENU_TEXT.noWorld);
  const { name } = typedWorld();
  if (name.trim() === '') return tellInMenu(MENU_TEXT.noName);
  renameWorld(chosenWorld, name);
  clearTypedName();
  showChosen(chosenWorld);
}

async function deleteChosen() {
  const entry = chosenWorld;
  if (!entry) return tellInMenu(MENU_TEXT.noWorld);
  if (!await askInMenu(fillIn(MENU_TEXT.askDelete, { name: entry.name })) || isStarting()) return;
  const removed = deleteWorld(entry);
  showChosen(chosenWorld);
  await removed;
}

document.getElementById('btnNewWorld').addEventListener('click', newWorld);
document.getElementById('btnRenameWorld').addEventListener('click', renameChosen);
document.getElementById('btnDeleteWorld').addEventListener('click', deleteChosen);

// The list takes arrows, Home and End to choose, Delete to delete and Enter
// to play Solo, while it has the keyboard; Escape answers a question "Nie".
// Answers whether the key was the list's (the game does not see it then).
const LIST_MOVES = { ArrowUp: -1, ArrowDown: 1 };
export function worldListKey(e) {
  if (e.code === 'Escape' && answerAsk) {
    answerAsk(false);
    return true;
  }
  if (e.target !== worldListBox || worlds.length === 0) return false;
  const at = worlds.indexOf(chosenWorld);
  if (e.code in LIST_MOVES) showChosen(worlds[clamp(at + LIST_MOVES[e.code], 0, worlds.length - 1)]);
  else if (e.code === 'Home') showChosen(worlds[0]);
  else if (e.code === 'End') showChosen(worlds[worlds.length - 1]);
  else if (e.code === 'Delete') deleteChosen();
  else if (e.code === 'Enter') startOwnWorld(false);
  else return false;
  e.preventDefault();
  return true;
}

worldsReady.then(showWorlds);
