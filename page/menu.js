// The start menu: whether it is shown, its message line and the fields the
// player types into.

const menu = document.getElementById('menu');
const nickField = document.getElementById('nick');
const codeField = document.getElementById('code');
const worldNameField = document.getElementById('worldName');
const seedField = document.getElementById('seed');

// The start menu has the keyboard until the game starts: Tab walks its fields.
export const menuShown = () => menu.style.display !== 'none';
export const hideMenu = () => { menu.style.display = 'none'; };

// A line in the menu for what the player must change before going on.
const menuMessage = document.getElementById('menuMessage');
export const tellInMenu = text => { menuMessage.textContent = text; };

export const typedNick = () => nickField.value;
export const typedCode = () => codeField.value.trim();
export const setTypedCode = code => { codeField.value = code; };
export const typedWorld = () => ({ name: worldNameField.value, seedText: seedField.value });
export const clearTypedName = () => { worldNameField.value = ''; };
export const clearTypedWorld = () => { worldNameField.value = seedField.value = ''; };
