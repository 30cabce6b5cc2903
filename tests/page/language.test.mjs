// Text size and language: in English every text the page shows comes from
// the English table, the page's lang follows, Polish comes back as it was;
// at 200 % text in a 1280 × 720 window nothing is cut or overlapping,
// judged from the element boxes the browser laid out.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { openGame, stepFrames } from './harness.mjs';

let game, page;
const evaluate = (fn, arg) => page.evaluate(fn, arg);

before(async () => {
  game = await openGame({ frames: 'manual' });
  page = game.page;
  await stepFrames(page, 1);
  await evaluate(() => settingsLoaded);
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
  for (const attribute of ['placeholder', 'title', 'aria-label', 'data-empty']) {
    for (const el of document.querySelectorAll(`[${attribute}]`)) out.push(el.getAttribute(attribute));
  }
  return out;
}

async function chooseLanguage(value) {
  await evaluate(() => document.getElementById('btnSettings').click());
  await page.selectOption('#language', value);
  await page.keyboard.press('Escape');
}

describe('language', () => {
  test('in English every text comes from the English table, no Polish is left, and <html lang> is en; Polish comes back as it was', async () => {
    const polish = await evaluate(shownTexts);
    await chooseLanguage('en');
    await page.click('#btnJoin');   // a message of the menu, in the language in force
    await evaluate(() => togglePicker(true));
    const texts = await evaluate(shownTexts);
    const { lang, table, data } = await evaluate(() => ({
      lang: document.documentElement.lang, table: Object.values(TEXT_TABLES.en),
      data: [...BLOCKS.map(b => b.name), document.title, 'Stonefold MP'],   // names, the same in every language
    }));
    assert.equal(lang, 'en');
    const allowed = new Set([...table, ...data].map(t => t.trim()));
    // A key's cap (W, F2) is the keyboard's, not a language's.
    const foreign = texts.filter(t => !allowed.has(t.trim()) && /\p{L}/u.test(t) && !/^(?:[A-Z0-9]|F\d{1,2})$/.test(t));
    assert.deepEqual(foreign, []);
    assert.deepEqual(texts.filter(t => /[ąćęłńóśźżĄĆĘŁŃÓŚŹŻ]/.test(t)), []);
    await evaluate(() => togglePicker(false));
    await evaluate(() => { document.getElementById('menuMessage').textContent = ''; });
    await chooseLanguage('pl');
    assert.deepEqual(await evaluate(shownTexts), polish);
    assert.equal(await evaluate(() => document.documentElement.lang), 'pl');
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
