// The world list in the start menu: choosing, making, renaming and deleting
// worlds, by mouse or keyboard, with questions asked in the menu itself.

const worldListBox = document.getElementById('worldList');
const worldNameField = document.getElementById('worldName');
const seedField = document.getElementById('seed');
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
  item.addEventListener('click', () => chooseWorld(entry));
  return item;
}

function showWorlds() {
  worldListBox.replaceChildren(...worlds.map(worldItem));
  worldListBox.querySelector('[aria-selected=true]')?.scrollIntoView({ block: 'nearest' });
}

function chooseWorld(entry) {
  chosenWorld = entry;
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
  if (starting) return;
  createWorld(worldNameField.value, seedField.value);
  worldNameField.value = seedField.value = '';
  chooseWorld(chosenWorld);
}

function renameChosen() {
  if (!chosenWorld) return tellInMenu(MENU_TEXT.noWorld);
  if (worldNameField.value.trim() === '') return tellInMenu(MENU_TEXT.noName);
  renameWorld(chosenWorld, worldNameField.value);
  worldNameField.value = '';
  chooseWorld(chosenWorld);
}

async function deleteChosen() {
  const entry = chosenWorld;
  if (!entry) return tellInMenu(MENU_TEXT.noWorld);
  if (!await askInMenu(fillIn(MENU_TEXT.askDelete, { name: entry.name })) || starting) return;
  const removed = deleteWorld(entry);
  chooseWorld(chosenWorld);
  await removed;
}

document.getElementById('btnNewWorld').addEventListener('click', newWorld);
document.getElementById('btnRenameWorld').addEventListener('click', renameChosen);
document.getElementById('btnDeleteWorld').addEventListener('click', deleteChosen);

// The list takes arrows, Home and End to choose, Delete to delete and Enter
// to play Solo, while it has the keyboard; Escape answers a question "Nie".
// Answers whether the key was the list's (the game does not see it then).
const LIST_MOVES = { ArrowUp: -1, ArrowDown: 1 };
function worldListKey(e) {
  if (e.code === 'Escape' && answerAsk) {
    answerAsk(false);
    return true;
  }
  if (e.target !== worldListBox || worlds.length === 0) return false;
  const at = worlds.indexOf(chosenWorld);
  if (e.code in LIST_MOVES) chooseWorld(worlds[clamp(at + LIST_MOVES[e.code], 0, worlds.length - 1)]);
  else if (e.code === 'Home') chooseWorld(worlds[0]);
  else if (e.code === 'End') chooseWorld(worlds[worlds.length - 1]);
  else if (e.code === 'Delete') deleteChosen();
  else if (e.code === 'Enter') startOwnWorld(false);
  else return false;
  e.preventDefault();
  return true;
}

worldsReady.then(showWorlds);
