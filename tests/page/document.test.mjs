// The page document: head, libraries and their digests, the offline start,
// the overlays with their ids and texts, the style sheet and the stacking,
// and the scene that the page script sets up.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { LIBRARIES, integrityOf, openGame, sri, stepFrames } from './harness.mjs';

// The menu's note in a browser that does not promise to keep the worlds for good.
const NOT_KEPT = 'Przeglądarka nie obiecała trwałego przechowania światów i może je usunąć, gdy zabraknie jej miejsca — eksportuj ważne światy do pliku.';

describe('online: libraries from the content-delivery network', () => {
  let game, page;
  before(async () => {
    game = await openGame({ frames: 'manual' });
    page = game.page;
  });
  after(() => game?.close());

  test('the head: language, character set, viewport, title, one style sheet, then the libraries in order', async () => {
    const head = await page.evaluate(() => ({
      lang: document.documentElement.lang,
      doctype: document.doctype?.name,
      title: document.title,
      elements: [...document.head.children].map(e => [
        e.tagName.toLowerCase(),
        e.getAttribute('charset') ?? e.getAttribute('name') ?? e.getAttribute('src') ?? (e.tagName === 'SCRIPT' ? 'inline' : ''),
      ]),
      viewport: document.querySelector('meta[name=viewport]').content,
    }));
    assert.deepEqual(head, {
      lang: 'pl', doctype: 'html', title: 'Stonefold MP — camera + simple MP',
      elements: [
        ['meta', 'utf-8'], ['meta', 'viewport'], ['title', ''], ['style', ''],
        ['script', LIBRARIES[0].cdn], ['script', 'inline'],
        ['script', LIBRARIES[1].cdn], ['script', 'inline'],
      ],
      viewport: 'width=device-width,initial-scale=1',
    });
  });

  test('each library is fetched in anonymous cross-origin mode against the sha384 digest of its npm file', async () => {
    const tags = await page.evaluate(() => [...document.querySelectorAll('script[src]')].map(s => ({
      src: s.src, integrity: s.integrity, crossOrigin: s.crossOrigin, async: s.async, defer: s.defer,
    })));
    assert.deepEqual(tags, LIBRARIES.map(lib => ({
      src: lib.cdn, integrity: integrityOf(lib.file), crossOrigin: 'anonymous', async: false, defer: false,
    })));
    assert.equal(integrityOf(LIBRARIES[0].file), 'sha384-RRHfJ6w1mTlKUBMYT/hvnRiOzEB/vyRV3DrQOseb6oYfvaZSfdd0byS4bHps0k2R');
    assert.equal(integrityOf(LIBRARIES[1].file), 'sha384-PMNj1TmCgXfW24/rfIyxYSAWwj2mffkMfguUWv08iNFcy0kTC0JN7E/tE+pJ7+fa');
  });

  test('the offline copies are named with the same digests and are not fetched while the network answers', async () => {
    const fallbacks = await page.evaluate(() => [...document.head.querySelectorAll('script:not([src])')].map(s => s.textContent));
    LIBRARIES.forEach((lib, i) => {
      assert.match(fallbacks[i], new RegExp(`window\\.${lib.global} \\|\\|`));
      assert.ok(fallbacks[i].includes(`src="${lib.vendor}" integrity="${integrityOf(lib.file)}"`), `fallback for ${lib.global}`);
    });
    assert.deepEqual(game.requests.filter(u => u.includes('/vendor/')), []);
    assert.deepEqual(await page.evaluate(() => [typeof THREE, THREE.REVISION, typeof Peer]), ['object', '149', 'function']);
  });

  test('the program serves the offline copies byte for byte', async () => {
    for (const lib of LIBRARIES) {
      const response = await page.request.get(new URL(lib.vendor, game.url).href);
      assert.equal(response.status(), 200, lib.vendor);
      assert.equal(sri(await response.body()), integrityOf(lib.file), lib.vendor);
    }
  });

  test('the body: overlays in order with their ids, classes and texts; the canvas last', async () => {
    const body = await page.evaluate(() => ({
      order: [...document.body.children].map(e => e.id || e.tagName.toLowerCase()),
      texts: Object.fromEntries(['hint', 'hud', 'net', 'bname', 'flyflag', 'room', 'pc', 'cross']
        .map(id => [id, document.getElementById(id).textContent])),
      menu: [...document.querySelector('#menu > div').children].map(e => [
        e.tagName.toLowerCase(), e.id || e.className, e.textContent.trim() || e.placeholder || '',
        [...e.children].map(c => [c.tagName.toLowerCase(), c.id, c.textContent || c.placeholder]),
      ]),
      fields: [...document.querySelectorAll('#nick, #worldName, #seed, #code')].map(e => [e.id, e.type, e.value]),
      bold: ['room', 'pc'].map(id => document.getElementById(id).tagName),
      chat: [chatLog.childElementCount, chatInput.tagName, chatInput.maxLength, chatInput.placeholder, getComputedStyle(chatInput).display],
      net: [...document.getElementById('net').children].map(e => [e.tagName.toLowerCase(), e.id, e.textContent]),
      picker: [...document.querySelectorAll('#picker > div, #picker > div > *')].map(e => [e.tagName.toLowerCase(), e.id, e.className, e.tagName === 'H3' ? e.textContent : '']),
    }));
    assert.deepEqual(body.order, ['menu', 'hint', 'hud', 'fps', 'net', 'worldStatus', 'chatLog', 'soundCaptions', 'chatInput', 'cross', 'hotbar', 'picker', 'settings', 'chunkWorker', 'slicerWorker', 'script', 'canvas']);
    assert.deepEqual(body.texts, {
      hint: 'Kliknij w grę (canvas), żeby zablokować kursor i obracać kamerą. PPM – obrót bez blokady.',
      hud: 'HP: 20 | Blok: stone | Fly: off', net: 'Kod: ---- | Graczy: 1Kopiuj linkZachowaj ten świat',
      bname: 'stone', flyflag: 'off', room: '----', pc: '1', cross: '',
    });
    assert.deepEqual(body.menu, [
      ['h3', '', 'Stonefold MP', []],
      ['label', '', 'Nick (puste = losowo)', []],
      ['input', 'nick', 'np. Rover1234', []],
      ['label', 'worldListLabel', 'Światy (strzałki wybierają, Delete usuwa)', []],
      ['ul', 'worldList', '', []],
      ['div', 'worldNotes', NOT_KEPT, [['p', '', NOT_KEPT]]],
      ['div', 'row', 'Zmień nazwę na wpisanąUsuń świat', [['button', 'btnRenameWorld', 'Zmień nazwę na wpisaną'], ['button', 'btnDeleteWorld', 'Usuń świat']]],
      ['div', 'row', 'EksportujImportujbrak kopii zapasowychPrzywróć kopię', [
        ['button', 'btnExportWorld', 'Eksportuj'], ['button', 'btnImportWorld', 'Importuj'], ['input', 'importFile', ''],
        ['select', 'backupList', 'brak kopii zapasowych'], ['button', 'btnRestoreBackup', 'Przywróć kopię'],
      ]],
      ['div', 'menuAsk', 'TakNie', [['span', 'menuAskText', undefined], ['div', '', 'TakNie']]],
      ['div', 'row', 'Nazwa świataSeed (puste = losowo)', [['div', '', 'Nazwa świata'], ['div', '', 'Seed (puste = losowo)']]],
      ['button', 'btnNewWorld', 'Nowy świat', []],
      ['div', 'row', 'Host (nowy kod)Solo', [['button', 'btnHost', 'Host (nowy kod)'], ['button', 'btnSolo', 'Solo']]],
      ['div', 'row', 'Dołącz', [['input', 'code', 'Kod pokoju (4 cyfry)'], ['button', 'btnJoin', 'Dołącz']]],
      ['div', 'joinNote', '', []],
      ['button', 'btnSettings', 'Ustawienia', []],
      ['p', 'menuMessage', '', []],
      ['p', '', 'Sterowanie: WASD, Spacja, Shift, LPM niszcz, PPM stawiaj, 1-9/scroll, E wybór bloku, 3× Spacja = fly, PPM → obrót bez blokady, klik w grę → pointer-lock.', []],
    ]);
    assert.deepEqual(body.fields, [['nick', 'text', ''], ['worldName', 'text', ''], ['seed', 'text', ''], ['code', 'text', '']]);
    assert.deepEqual(body.bold, ['B', 'B']);
    assert.deepEqual(body.chat, [0, 'INPUT', 256, 'Wiadomość (Enter wyślij, Esc anuluj)', 'none']);
    assert.deepEqual(body.net, [['span', '', 'Kod: '], ['b', 'room', '----'], ['span', '', ' | Graczy: '], ['b', 'pc', '1'], ['div', 'netStatus', ''], ['div', 'roomShare', 'Kopiuj link'], ['button', 'btnKeepWorld', 'Zachowaj ten świat'], ['ul', 'playerList', '']]);
    assert.deepEqual(body.picker, [['div', '', 'box', ''], ['h3', '', '', 'Wybierz blok — kliknij. (E/Esc zamknij)'], ['div', 'pickerGrid', 'grid', '']]);
  });

  test('the style sheet holds its rules in order', async () => {
    const selectors = await page.evaluate(() => [...document.styleSheets[0].cssRules].map(r => r.selectorText));
    assert.deepEqual(selectors, [
      ':root', 'html, body', 'body', 'input, button, select', 'canvas', '#hint', '#hud', '#net', '#playerList', '#playerList li', '#playerList .me', '#cross', '#hotbar', '.slot', '.slot.sel', '.swatch',
      '#picker', '#picker .box', '#picker .grid', '#picker .item', '#picker .item:hover', '.chip',
      '#menu', '#menu > div', 'label', 'input, button', 'button', '.row', '.row > div', '.row > input',
      '#worldList', '#worldList:focus-visible', '#worldList li', '#worldList li[aria-selected="true"]', '#worldList .name', '#worldList .about',
      '#worldList img', '#worldNotes', '#worldNotes:empty', '#worldNotes p', '#backupList', '#worldList:empty::before',
      '#menuAsk', '#menuMessage', '#menuMessage:empty',
      '#worldStatus', '#worldStatus:empty',
      'body.tabHeld #playerList', 'body.tabHeld #playerList li[data-rtt]::after',
      '#chatLog', '#chatLog > div', '#soundCaptions', '#soundCaptions > div', '#chatLog > .notice', '#chatLog > .faded', '#chatLog.open',
      '#chatLog.open > .faded', 'body:has(#chatLog.open) #hint',
      '#joinNote', '#joinNote:empty', '#roomShare', '#roomShare input, #roomShare button, #btnKeepWorld', '#btnKeepWorld', '#chatInput',
      '#fps', '#settings', '#settings .box', '#settings input[type="range"]', '#settings input[type="checkbox"]', '#settings .box',
      '#bindList', '#bindList .bind', '#bindList button', '#bindMessage',
    ]);
  });

  test('what shows at load, and the stacking: settings over menu over picker over the fixed boxes over the canvas', async () => {
    const looks = await page.evaluate(() => {
      const style = id => getComputedStyle(document.getElementById(id));
      const pick = (s, ...names) => names.map(n => s.getPropertyValue(n));
      return {
        page: pick(getComputedStyle(document.body), 'background-color', 'margin-top', 'overflow-x'),
        boxes: ['hint', 'hud', 'fps', 'net', 'cross', 'hotbar', 'picker', 'menu', 'settings'].map(id => [id, ...pick(style(id), 'position', 'z-index', 'display')]),
        backdrops: ['menu', 'picker'].map(id => style(id).backgroundColor),
        canvas: pick(getComputedStyle(canvas), 'display', 'z-index', 'width', 'height'),
        margins: [
          pick(getComputedStyle(document.querySelector('#menu h3')), 'margin-top', 'margin-bottom'),
          pick(getComputedStyle(document.querySelector('#picker h3')), 'margin-top', 'margin-bottom'),
          pick(getComputedStyle(document.querySelector('#menu > div > p:last-of-type')), 'opacity', 'margin-bottom'),
        ],
        grid: style('pickerGrid').gridTemplateColumns,
        top: document.elementFromPoint(innerWidth / 2, 5).id,
      };
    });
    assert.deepEqual(looks, {
      page: ['rgb(135, 198, 255)', '0px', 'hidden'],
      boxes: [
        ['hint', 'fixed', '8', 'block'], ['hud', 'fixed', '8', 'block'], ['fps', 'fixed', '8', 'none'], ['net', 'fixed', '8', 'none'],
        ['cross', 'fixed', '8', 'block'], ['hotbar', 'fixed', '8', 'flex'], ['picker', 'fixed', '9', 'none'],
        ['menu', 'fixed', '10', 'flex'], ['settings', 'fixed', '12', 'none'],
      ],
      backdrops: ['rgba(0, 0, 0, 0.55)', 'rgba(0, 0, 0, 0.55)'],
      canvas: ['block', 'auto', '1280px', '720px'],
      margins: [['0px', '8px'], ['0px', '10px'], ['0.75', '0px']],
      grid: 'repeat(8, 68px)',
      top: 'menu',
    });
  });

  test('the scene: sky background with fog of its colour, camera, renderer at the window size without pixel ratio, two lights', async () => {
    const scene = await page.evaluate(() => ({
      background: scene.background.getHex(),
      fog: [scene.fog.color.getHex(), scene.fog.near, scene.fog.far],
      camera: [cam.fov, cam.aspect, cam.near, cam.far, cam.rotation.order],
      renderer: [canvas === renderer.domElement, renderer.getPixelRatio(), canvas.width, canvas.height, renderer.getContext().getContextAttributes().antialias],
      lights: scene.children.filter(o => o.isLight).map(l => [l.type, l.color.getHex(), l.intensity, l.position.toArray(), l.target?.position.toArray()]),
    }));
    assert.deepEqual(scene, {
      // The world's edge, two chunk columns out, fades into the sky.
      background: 0x87c6ff, fog: [0x87c6ff, 28, 44],
      camera: [75, 1280 / 720, 0.1, 1000, 'YXZ'],
      renderer: [true, 1, 1280, 720, false],
      lights: [['AmbientLight', 0xffffff, 0.85, [0, 0, 0], undefined], ['DirectionalLight', 0xffffff, 0.9, [60, 120, 40], [0, 0, 0]]],
    });
  });

  // What the page offers outside itself is there, under its names; nothing
  // else of the page is: its modules keep their names to themselves.
  test('the page offers its declared names on the window and no others, and nothing runs before the first frame', async () => {
    const names = await page.evaluate(() => ({
      types: [typeof player, typeof look, typeof keys, typeof move, typeof pickerOpen, typeof startHost, typeof joinHost, typeof mpBroadcast, typeof mpTick, typeof saveBeforeClose],
      hidden: ['clamp', 'sun', 'loop', 'setWorldSeed', 'editsBeforeTerrain', 'netChunks', 'meshPos', 'startGame'].filter(name => name in window),
      player: [player.pos.toArray(), player.vel.toArray(), player.size.toArray()],
      look,
      world: [world.size, toBuild.size, meshes.size, __frameCallbacks.length],
    }));
    assert.deepEqual(names, {
      types: ['object', 'object', 'object', 'function', 'boolean', 'function', 'function', 'function', 'function', 'function'],
      hidden: [],
      player: [[8, 30, 8], [0, 0, 0], [0.6, 1.8, 0.6]],
      look: { yaw: 0, pitch: 0, sens: 0.0025 },
      world: [0, 0, 0, 1],
    });
  });
});

// Without internet, or with library files that fail their digest, the page
// loads the program's own copies and the game starts all the same.
for (const [libraries, what] of [['offline', 'cannot be reached'], ['tampered', 'serves files that fail their digest']]) {
  describe(`the content-delivery network ${what}`, () => {
    let game;
    before(async () => { game = await openGame({ libraries, frames: 'manual' }); });
    after(() => game?.close());

    test('the page loads both libraries from its own copies and the game starts', async () => {
      const origin = new URL(game.url).origin;
      const outside = game.requests.filter(u => !u.startsWith(origin) || u.includes('/vendor/'));
      assert.deepEqual(outside.sort(), LIBRARIES.flatMap(lib => [lib.cdn, origin + lib.vendor]).sort());
      await stepFrames(game.page, 25);
      const state = await game.page.evaluate(() => [typeof THREE, typeof Peer, world.size, meshes.size, toBuild.size]);
      assert.deepEqual(state, ['object', 'function', 27, 27, 0]);
      assert.deepEqual(game.errors, []);
    });
  });
}
