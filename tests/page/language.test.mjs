// Text size and language: in English every text the page shows comes from
// the English table, the page's lang follows, Polish comes back as it was,
// the world menu's list, notes, messages and the world status included;
// at 200 % text in a 1280 × 720 window nothing is cut or overlapping,
// judged from the element boxes the browser laid out.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { openGame, stepFrames } from './harness.mjs';

let game, page, tables;
const evaluate = (fn, arg) => page.evaluate(fn, arg);

before(async () => {
  game = await openGame({ frames: 'manual' });
  page = game.page;
  await stepFrames(page, 1);
  tables = await evaluate(async () => {
    await Promise.all([settingsLoaded, worldsReady]);
    return TEXT_TABLES;
  });
});
after(() => game?.close());

// Every text the document shows or reads out: text nodes of the head's
// title and the body (not scripts or styles), and the attributes a player
// sees or hears.
function shownTexts() {
  const out = [];
  const walker = document.createTreeWalker(document.documentElement, NodeFilter.SHOW_TEXT);
  for (let node = walker.nextNode(); node; node = walker.nextNode()) {
    if (node.parentElement.closest('script, style')) continue;
    if (node.textContent.trim() !== '') out.push(node.textContent);
  }
  for (const attribute of ['placeholder', 'title', 'aria-label', 'data-empty', 'alt']) {
    for (const el of document.querySelectorAll(`[${attribute}]`)) out.push(el.getAttribute(attribute));
  }
  return out;
}

// The world menu is written once the store answers, the backups' list last
// (none, for every world here): waits for it in the language of `table`.
// Animation frames run only when asked for, so the wait polls on a timer.
const worldMenuIn = (table, on = page) => on.waitForFunction(none =>
  document.getElementById('backupList').options[0]?.text === none, table.menu_noBackups, { polling: 20 });

async function chooseLanguage(value, on = page) {
  await on.evaluate(() => document.getElementById('btnSettings').click());
  await on.selectOption('#language', value);
  await on.keyboard.press('Escape');
}

// The texts that are none of the table's texts and no `data`: with fillIns,
// a table's text with its fill-ins ({name}) filled in is one of its texts.
// A key's cap (W, F2) is the keyboard's, not a language's.
function foreignTexts(texts, table, data, fillIns = false) {
  const allowed = new Set([...table, ...data].map(t => t.trim()));
  const templates = fillIns ? table.filter(t => /\{\w+\}/.test(t)).map(t =>
    new RegExp('^' + t.trim().replace(/[.*+?^$()|[\]\\]/g, '\\$&').replace(/\{\w+\}/g, '.+') + '$', 's')) : [];
  return texts.filter(t => !allowed.has(t.trim()) && /\p{L}/u.test(t) && !/^(?:[A-Z0-9]|F\d{1,2})$/.test(t)
    && !templates.some(template => template.test(t.trim())));
}
const POLISH_LETTERS = /[ąćęłńóśźżĄĆĘŁŃÓŚŹŻ]/;

describe('language', () => {
  test('in English every text comes from the English table, no Polish is left, and <html lang> is en; Polish comes back as it was', async () => {
    await worldMenuIn(tables.pl);
    const polish = await evaluate(shownTexts);
    await chooseLanguage('en');
    await worldMenuIn(tables.en);
    await page.click('#btnJoin');   // a message of the menu, in the language in force
    await evaluate(() => togglePicker(true));
    const texts = await evaluate(shownTexts);
    const { lang, table, data } = await evaluate(() => ({
      lang: document.documentElement.lang, table: Object.values(TEXT_TABLES.en),
      data: [...BLOCKS.map(b => b.name), document.title, 'Stonefold MP'],   // names, the same in every language
    }));
    assert.equal(lang, 'en');
    assert.deepEqual(foreignTexts(texts, table, data), []);
    assert.deepEqual(texts.filter(t => POLISH_LETTERS.test(t)), []);
    await evaluate(() => togglePicker(false));
    await evaluate(() => { document.getElementById('menuMessage').textContent = ''; });
    await chooseLanguage('pl');
    await worldMenuIn(tables.pl);
    assert.deepEqual(await evaluate(shownTexts), polish);
    assert.equal(await evaluate(() => document.documentElement.lang), 'pl');
  });

  // The store holds a world with a picture whose region is not whole records
  // and a world whose seed is damaged, so a new tab's world menu shows a list,
  // a note and, once the first is played, a world status.
  function putWorlds() {
    return new Promise((resolve, reject) => {
      const req = indexedDB.open('stonefold');
      req.onerror = () => reject(req.error);
      req.onsuccess = () => {
        const db = req.result, tx = db.transaction(['meta', 'regions'], 'readwrite'), meta = tx.objectStore('meta');
        const picture = 'data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==';
        for (const [k, v] of Object.entries({ name: 'Wyspa', seed: 5, played: Date.UTC(2024, 0, 2, 3, 4), picture })) meta.put(v, ['wyspa', k]);
        tx.objectStore('regions').put(new Uint8Array(14), ['wyspa', 0, 0]);
        for (const [k, v] of Object.entries({ name: 'Zepsuty', seed: 'x' })) meta.put(v, ['zepsuty', k]);
        tx.oncomplete = () => { db.close(); resolve(); };
        tx.onerror = () => reject(tx.error);
      };
    });
  }

  test('the world list, its notes and a refused import are written again in English from the English table, then in Polish as they were; a world status is English', async () => {
    await evaluate(putWorlds);
    const tab = await game.context.newPage(), errors = [];
    tab.on('pageerror', e => errors.push(e));
    await tab.goto(game.url);
    await stepFrames(tab, 1);
    await tab.evaluate(() => Promise.all([settingsLoaded, worldsReady]));
    const { pl, en } = tables;
    const until = (fn, arg) => tab.waitForFunction(fn, arg, { polling: 20 });
    await worldMenuIn(pl, tab);
    const polish = await tab.evaluate(shownTexts);
    assert.ok(polish.some(t => t.startsWith('Świata „zepsuty”')), 'a note in the world list');

    await chooseLanguage('en', tab);
    await worldMenuIn(en, tab);
    await tab.setInputFiles('#importFile', { name: 'mapa.stonefold', mimeType: 'application/octet-stream', buffer: Buffer.from('no world') });
    const importing = en.menu_importing.replace('{file}', 'mapa.stonefold');
    await until(importing => !['', importing].includes(document.getElementById('menuMessage').textContent), importing);
    assert.equal(await tab.evaluate(() => document.getElementById('menuMessage').textContent),
      en.menu_importRefused.replace('{file}', 'mapa.stonefold').replace('{reason}', en.file_notWorld));
    const texts = await tab.evaluate(shownTexts);
    const data = await tab.evaluate(() => [...BLOCKS.map(b => b.name), document.title, 'Stonefold MP', 'Wyspa']);
    assert.deepEqual(foreignTexts(texts, Object.values(en), data, true), []);
    assert.deepEqual(texts.filter(t => POLISH_LETTERS.test(t)), []);
    assert.ok(texts.includes(en.menu_pictureOf.replace('{name}', 'Wyspa')), 'the picture\'s text');

    await tab.evaluate(() => { document.getElementById('menuMessage').textContent = ''; });
    await chooseLanguage('pl', tab);
    await worldMenuIn(pl, tab);
    assert.deepEqual(await tab.evaluate(shownTexts), polish);

    // Played in English, the world that cannot be read is told so, with the store's reason.
    await chooseLanguage('en', tab);
    await tab.click('#btnSolo');
    await until(() => !starting && document.getElementById('worldStatus').textContent !== '');
    const status = await tab.evaluate(() => document.getElementById('worldStatus').textContent);
    const told = en.world_unreadable + en.store_damaged + en.store_reason;
    assert.equal(status.slice(0, told.length), told);
    assert.doesNotMatch(status, POLISH_LETTERS);
    await chooseLanguage('pl', tab);
    assert.deepEqual(errors, []);
    await tab.close();
  });
});

// What is wrong with the laid-out page: visible text elements cut at the
// window's edge or by their own box (beyond what a scrolling panel lets the
// player scroll to), and overlays of the game that overlap each other.
function layoutFaults(overlayIds) {
  const faults = [];
  const visible = el => el.getClientRects().length > 0 && getComputedStyle(el).visibility !== 'hidden';
  const scroller = el => {
    for (let p = el.parentElement; p; p = p.parentElement) {
      if (/auto|scroll/.test(getComputedStyle(p).overflowY) && p.scrollHeight > p.clientHeight) return p;
    }
    return null;
  };
  for (const el of document.body.querySelectorAll('*')) {
    if (!visible(el) || el.closest('canvas')) continue;
    const ownText = [...el.childNodes].some(n => n.nodeType === Node.TEXT_NODE && n.textContent.trim() !== '');
    if (!ownText && !['INPUT', 'BUTTON', 'SELECT'].includes(el.tagName)) continue;
    const r = el.getBoundingClientRect(), name = el.id || el.textContent.slice(0, 30);
    if (r.left < -0.5 || r.right > innerWidth + 0.5) faults.push(`${name}: off the window sideways`);
    if (!scroller(el) && (r.top < -0.5 || r.bottom > innerHeight + 0.5)) faults.push(`${name}: off the window`);
    if (el.tagName !== 'INPUT' && el.scrollWidth > el.clientWidth + 1 && getComputedStyle(el).overflowX !== 'visible'
      && getComputedStyle(el).textOverflow !== 'ellipsis') faults.push(`${name}: cut`);
  }
  const boxes = overlayIds.map(id => document.getElementById(id)).filter(visible).map(el => [el.id, el.getBoundingClientRect()]);
  for (const [i, [a, ra]] of boxes.entries()) {
    for (const [b, rb] of boxes.slice(i + 1)) {
      if (ra.left < rb.right && rb.left < ra.right && ra.top < rb.bottom && rb.top < ra.bottom) faults.push(`${a} overlaps ${b}`);
    }
  }
  return faults;
}

describe('text size', () => {
  const OVERLAYS = ['hud', 'fps', 'net', 'hint', 'chatLog', 'chatInput', 'hotbar', 'worldStatus'];

  test('200 % doubles the menus\', chat\'s and notices\' text', async () => {
    await evaluate(() => document.getElementById('btnSettings').click());
    await page.focus('#textSize');
    await page.keyboard.press('End');
    const got = await evaluate(() => [settings.textSize, document.querySelector('output[for=textSize]').textContent,
      ...['hud', 'chatLog', 'worldStatus', 'btnSolo'].map(id => parseFloat(getComputedStyle(document.getElementById(id)).fontSize))]);
    assert.deepEqual(got, [200, '200 %', 32, 28, 26, 26.666]);
  });

  // Each screen: how it is reached, and the overlays that must not meet.
  const screens = [
    { name: 'the settings panel', show: async () => {}, overlays: [] },
    { name: 'the start menu', show: () => page.keyboard.press('Escape'), overlays: [] },
    {
      name: 'the game with chat, notices, frame counter and hint',
      show: async () => {
        await page.click('#btnSolo');
        await stepFrames(page, 5);
        await evaluate(() => {
          document.exitPointerLock();
          document.getElementById('fps').style.display = 'block';
          for (let i = 0; i < 8; i++) sayChat('linia czatu numer ' + i + ' z odrobiną dłuższego tekstu, żeby się zawinęła');
          document.getElementById('worldStatus').textContent = TEXT_TABLES.pl.settings_texturesFailed + 'stone.png, dirt.png';
        });
        await page.waitForFunction(() => !locked);
        await page.keyboard.press('KeyT');
      },
      overlays: OVERLAYS,
    },
  ];
  for (const { name, show, overlays } of screens) {
    test(`at 200 % in 1280 × 720, ${name}: nothing cut or overlapping`, async () => {
      await show();
      assert.deepEqual(await evaluate(layoutFaults, overlays), []);
    });
  }
});
