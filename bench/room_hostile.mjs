// Connections that one hostile client costs the other players of a room
// (goal: none). A room host, three honest clients and a hostile one, each a
// headless Chromium page of its own with its frames running, joined through a
// local signalling server over real WebRTC data channels. The hostile client
// sends the room tests' table of hostile messages (tests/page/hostile_messages.mjs)
// one at a time, each followed by a position as a marker, then a flood: 200
// rounds of two messages just under the peer library's size limit and 15
// small malformed ones. After each step it counts the honest clients whose
// connection to the room host has ended, and names the first message that
// cost one.
//
//   node bench/room_hostile.mjs            (SERVE_PROGRAM as for the page tests)
//   BASELINE_PAGE=old/index.html node bench/room_hostile.mjs
//
// BASELINE_PAGE, a page document of another version, is measured first in
// the same run as the anchor: the serve tool's page is answered with it.
import { NEAR_LIMIT, hostileMessages, lib, padded, pos, sendHostile } from '../tests/page/hostile_messages.mjs';
import { joinThroughMenu, roomOpen } from '../tests/page/mp_room.mjs';
import { withBaseline } from './lib/room.mjs';

const HONEST = 3;
const MARKER_WAIT_MS = 3000;

const sleep = ms => new Promise(r => setTimeout(r, ms));

// Honest clients whose connection to the room host has ended.
const lost = clients => Promise.all(clients.map(c => c.evaluate(() => !hostConn.open))).then(l => l.filter(Boolean).length);

// Sends, then waits until every honest client still connected has the
// marker (x) from the hostile client, or MARKER_WAIT_MS has passed.
async function step(hostile, clients, sends, x, idX) {
  await hostile.evaluate(sendHostile, [...sends, lib(pos(x))]);
  const until = Date.now() + MARKER_WAIT_MS;
  while (Date.now() < until) {
    const done = await Promise.all(clients.map(c => c.evaluate(([id, x]) => !hostConn.open || ghosts.get(id)?.position.x === x, [idX, x])));
    if (done.every(Boolean)) break;
    await sleep(50);
  }
  return lost(clients);
}

function flood(rows) {
  const small = rows.filter(([, send, passed]) => passed === null && JSON.stringify(send).length < 1000).map(([, send]) => send);
  const sends = [];
  for (let i = 0; i < 200; i++) sends.push(lib(padded({ t: 'wave', i }, NEAR_LIMIT)), lib(padded(pos(1000 + i), NEAR_LIMIT, 'n')), ...small.slice(0, 15));
  return sends;
}

async function measure(open) {
  const host = await open();
  const clients = [];
  for (let i = 0; i < HONEST; i++) clients.push(await open());
  const hostile = await open();
  try {
    await host.click('#btnHost');
    const code = await host.evaluate(() => roomCode);
    for (const c of [...clients, hostile]) await joinThroughMenu(c, code);
    await roomOpen(host, [...clients, hostile]);
    const idH = 'blk-' + code, idB = await clients[0].evaluate(() => peer.id), idX = await hostile.evaluate(() => peer.id);
    // Its own positions would move its figure off each marker: the page's
    // own (under its nick) go nowhere.
    await hostile.evaluate(() => {
      const send = hostConn.send, own = nick;
      hostConn.send = function (msg, ...rest) { return msg?.t === 'pos' && msg.n === own ? undefined : send.call(this, msg, ...rest); };
    });
    const rows = hostileMessages(idH, idB);
    const t0 = performance.now();
    let first = null, n = 0;
    for (const [what, send] of rows) {
      n = await step(hostile, clients, [send], 10000 + rows.indexOf(send), idX);
      first ??= n > 0 ? what : null;
      if (n === HONEST) break;
    }
    const afterTable = n;
    const afterFlood = n === HONEST ? n : await step(hostile, clients, flood(rows), 20000, idX);
    const seconds = (performance.now() - t0) / 1000;
    const hostRuns = await host.evaluate(() => new Promise(r => requestAnimationFrame(() => r(true))));
    return { afterTable, afterFlood, first, seconds, hostRuns, rows: rows.length };
  } finally {
    for (const p of [host, ...clients, hostile]) await p.context().close();
  }
}

console.log(`one hostile client against ${HONEST} honest ones, headless Chromium, 640x360 pages`);
await withBaseline(measure, (name, r) => {
  console.log(`${name}:`);
  console.log(`  honest connections lost: ${r.afterTable} of ${HONEST} after the table of ${r.rows} messages, ${r.afterFlood} of ${HONEST} after the flood (goal 0)`);
  console.log(`  first message that cost one: ${r.first ?? 'none'}`);
  console.log(`  room host still drawing frames: ${r.hostRuns ? 'yes' : 'no'}; ${r.seconds.toFixed(1)} s in all`);
});
