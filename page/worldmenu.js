// The world list in the start menu: choosing, making, renaming, deleting,
// exporting, importing and restoring worlds, by mouse or keyboard, with
// questions asked in the menu itself.

import { fillIn } from './text.js';
import { clamp } from './scene.js';
import { clearTypedName, clearTypedWorld, tellInMenu, typedWorld } from './menu.js';
import {
  backupTime, backupsOf, chooseWorld, chosenWorld, createWorld, deleteWorld, exportChosen, importBytes, renameWorld, restoreAsNew,
  worldNotes, worlds, worldsReady,
} from './worlds.js';
import { MAX_FILE_BYTES, tooLargeText } from './worldfile.js';
import { toldFailure } from './worldstore.js';
import { onLanguage, textsOf } from './strings.js';
import { isStarting, startOwnWorld } from './start.js';

const worldListBox = document.getElementById('worldList');
const menuAsk = document.getElementById('menuAsk');

const MENU_TEXT = textsOf('menu');

const playedText = ms => new Date(ms).toLocaleString(MENU_TEXT.dateLocale, { dateStyle: 'short', timeStyle: 'short' });

// Names are set as text, never as markup.
function worldItem(entry) {
  const item = document.createElement('li'), name = document.createElement('span'), about = document.createElement('span');
  item.role = 'option';
  item.ariaSelected = String(entry === chosenWorld);
  name.className = 'name';
  name.textContent = entry.name;
  about.className = 'about';
  about.textContent = fillIn(MENU_TEXT.about, { seed: entry.seed, played: playedText(entry.played) });
  if (entry.picture) {
    const picture = document.createElement('img');
    picture.src = entry.picture;
    picture.alt = fillIn(MENU_TEXT.pictureOf, { name: entry.name });
    item.append(picture);
  }
  item.append(name, about);
  item.addEventListener('click', () => showChosen(entry));
  return item;
}

export function showWorlds() {
  worldListBox.replaceChildren(...worlds.map(worldItem));
  worldListBox.querySelector('[aria-selected=true]')?.scrollIntoView({ block: 'nearest' });
  document.getElementById('worldNotes').replaceChildren(...worldNotes.map(text => {
    const line = document.createElement('p');
    line.textContent = text;
    return line;
  }));
  showBackups();
}

function showChosen(entry) {
  chooseWorld(entry);
  tellInMenu('');
  showWorlds();
}

/* backups */

const backupList = document.getElementById('backupList');
const whenText = name => playedText(backupTime(name));

// The chosen world's backups, the newest first; a list asked for a world no
// longer chosen is dropped.
async function showBackups() {
  const entry = chosenWorld;
  let found = [];
  try {
    found = entry ? await backupsOf(entry) : [];
  } catch {
    found = [];
  }
  if (entry !== chosenWorld) return;
  const options = found.map(b => new Option(fillIn(MENU_TEXT.backupItem, { when: whenText(b.name) }), b.name));
  if (options.length === 0) options.push(new Option(MENU_TEXT.noBackups, ''));
  backupList.replaceChildren(...options);
}

async function restoreChosen() {
  const entry = chosenWorld, name = backupList.value;
  if (!entry) return tellInMenu(MENU_TEXT.noWorld);
  if (!name) return tellInMenu(MENU_TEXT.noBackup);
  try {
    const restored = await restoreAsNew(entry, name, whenText(name));
    showChosen(restored);
    tellInMenu(fillIn(MENU_TEXT.restored, { name: restored.name }));
  } catch (e) {
    tellInMenu(MENU_TEXT.restoreFailed + toldFailure(e));
  }
}

/* export and import */

async function exportWorldChosen() {
  const entry = chosenWorld;
  if (!entry) return tellInMenu(MENU_TEXT.noWorld);
  tellInMenu(fillIn(MENU_TEXT.exporting, { name: entry.name }));
  try {
    const done = await exportChosen(entry);
    tellInMenu(done ? fillIn(MENU_TEXT.exported, { name: entry.name }) : '');
  } catch (e) {
    tellInMenu(MENU_TEXT.exportFailed + toldFailure(e));
  }
}

const importFile = document.getElementById('importFile');

// The chosen file is read and checked whole before anything is written; a
// file over the size limit is refused before it is read.
async function importChosenFile() {
  const file = importFile.files[0];
  importFile.value = '';
  if (!file || isStarting()) return;
  const told = { file: file.name };
  tellInMenu(fillIn(MENU_TEXT.importing, told));
  try {
    if (file.size > MAX_FILE_BYTES) throw Object.assign(new Error(tooLargeText(file.size)), { code: 'invalid' });
    const { entry, cells } = await importBytes(new Uint8Array(await file.arrayBuffer()));
    showChosen(entry);
    tellInMenu(fillIn(MENU_TEXT.imported, { name: entry.name, cells }));
  } catch (e) {
    tellInMenu(e?.code === 'invalid' ? fillIn(MENU_TEXT.importRefused, { ...told, reason: e.message }) : fillIn(MENU_TEXT.importFailed, told) + toldFailure(e));
  }
}

document.getElementById('btnExportWorld').addEventListener('click', exportWorldChosen);
document.getElementById('btnImportWorld').addEventListener('click', () => importFile.click());
importFile.addEventListener('change', importChosenFile);
document.getElementById('btnRestoreBackup').addEventListener('click', restoreChosen);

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
onLanguage(showWorlds);
