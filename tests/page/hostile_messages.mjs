// What a hostile client sends a room host, as a table, for the room tests
// and the benchmark: messages up to and past the size the peer library
// sends, of kinds nobody knows, malformed in every field, and nicknames too
// long, each with what an honest client should get of it.
//
//   const rows = hostileMessages(idH, idB);   // [what, send, passed on]
//   await hostile.evaluate(sendHostile, rows.map(([, send]) => send));
import { position } from './mp_room.mjs';

// The peer library sends no JSON message of 16,300 bytes or more; a room
// host that passed on a message just under it, its sender named, used to
// end the connection of the client it was passed to.
export const NEAR_LIMIT = 16280;

// msg with its field grown by 'x's until its JSON is exactly `bytes` long.
export function padded(msg, bytes, field = 'pad') {
  const start = { ...msg, [field]: msg[field] ?? '' };
  return { ...start, [field]: start[field] + 'x'.repeat(bytes - Buffer.byteLength(JSON.stringify(start))) };
}

// How the hostile page sends: through the peer library, or as raw bytes on
// its data channel, past the library's checks and size limit.
export const lib = msg => ({ msg });
export const raw = text => ({ raw: typeof text === 'string' ? text : JSON.stringify(text) });

// A cell high above the ground that no message of the table may change,
// and one that the well-formed edit of the table sets.
export const BOGUS = [8, 70, 8], EDITED = [9, 70, 9];
const edit = (cell, id, more) => ({ t: 'edit', x: cell[0], y: cell[1], z: cell[2], id, ...more });
// A hostile position; x tells the rows apart.
export const pos = (x, more) => ({ ...position(x, 'Intruz', 40, 2.5), yaw: 7.5, pitch: -1.25, ...more });
const posText = (x, field, literal) => JSON.stringify(pos(x)).replace(new RegExp(`"${field}":[^,}]+`), `"${field}":${literal}`);

// A chat line as the room host passes it on.
const chat = text => ({ t: 'chat', text, n: 'Żółw z Gniezna 7' });

// [what, how it is sent, what the other client gets: the message as the room
// host passes it on (naming the hostile client), or null for nothing].
export function hostileMessages(idH, idB) {
  const cellRecord = Buffer.alloc(13);
  cellRecord.writeInt32LE(BOGUS[0], 0); cellRecord.writeInt32LE(BOGUS[1], 4); cellRecord.writeInt32LE(BOGUS[2], 8); cellRecord[12] = 7;
  return [
    ['an unknown kind of 16,280 bytes', lib(padded({ t: 'wave' }, NEAR_LIMIT)), null],
    // Past its kind's size, a message is dropped, whatever else it holds.
    ['a position of 16,280 bytes, nearly all nickname', lib(padded(pos(1), NEAR_LIMIT, 'n')), null],
    ['a position of 16,280 bytes with a field of its own', lib(padded(pos(2), NEAR_LIMIT)), null],
    ['an edit of 16,280 bytes with a field of its own', lib(padded(edit(BOGUS, 5), NEAR_LIMIT)), null],
    ['a position of 513 characters', lib(padded(pos(4), 513)), null],
    ['a position of 512 characters with a field of its own', lib(padded(pos(5), 512)), pos(5)],
    ['an edit with a field of its own', lib(edit(EDITED, 5, { pad: 'x' })), edit(EDITED, 5)],
    // The library refuses to send this one: a failed send, not a lost connection.
    ['an unknown kind of 16,300 bytes', lib(padded({ t: 'wave' }, 16300)), null],
    ['an unknown kind of 100,000 bytes', raw(padded({ t: 'wave' }, 100000)), null],
    ['a position of 40,000 bytes, nearly all nickname', raw(padded(pos(3), 40000, 'n')), null],
    ['an edit of 40,000 bytes with a field of its own', raw(padded(edit(BOGUS, 12), 40000)), null],

    ['an unknown kind', lib({ t: 'wave', k: 1 }), null],
    ['a kind that is a number', lib({ ...pos(10), t: 7 }), null],
    ['a kind that is an object', lib({ ...edit(BOGUS, 3), t: { t: 'edit' } }), null],
    ['no kind at all', lib({ x: 1, y: 2, z: 3 }), null],
    ['a greeting', lib({ t: 'hello' }), null],
    ['a heartbeat naming the other client', lib({ t: 'beat', from: idB }), null],
    ['the room host\'s own leave', lib({ t: 'leave', from: idH }), null],
    ['a slice of the room host\'s world', lib({ t: 'cells', data: cellRecord.toString('base64'), left: 0 }), null],

    ['a number', lib(5), null],
    ['a text', lib('pos'), null],
    ['a list', lib([pos(11)]), null],
    ['true', lib(true), null],
    ['null', raw('null'), null],
    ['broken JSON', raw('{"t":"pos","x":'), null],
    ['an empty message', raw(''), null],

    ['a position with x as text', lib(pos(12, { x: '12' })), null],
    ['a position with y null (NaN as JSON)', lib(pos(13, { y: null })), null],
    ['a position without z', lib(pos(14, { z: undefined })), null],
    ['a position with x 1e400 (Infinity)', raw(posText(15, 'x', '1e400')), null],
    ['a position with z -1e400', raw(posText(16, 'z', '-1e400')), null],
    ['a position with x 1e300', lib(pos(1e300)), null],
    ['a position with y 2^31', lib(pos(17, { y: 2 ** 31 })), null],
    ['a position with z -(2^31)', lib(pos(18, { z: -(2 ** 31) })), null],
    ['a position with yaw as text', lib(pos(19, { yaw: '0' })), null],
    ['a position without yaw', lib(pos(20, { yaw: undefined })), null],
    ['a position with yaw 1e400', raw(posText(21, 'yaw', '1e400')), null],
    ['a position with pitch 3', lib(pos(22, { pitch: 3 })), null],
    ['a position with pitch as text', lib(pos(23, { pitch: '0' })), null],
    ['a position with a nickname that is a number', lib(pos(24, { n: 42 })), null],
    ['a position with a nickname that is null', lib(pos(25, { n: null })), null],
    ['a position without a nickname', lib(pos(26, { n: undefined })), null],
    ['a position with a nickname that is a list', lib(pos(27, { n: ['Ala'] })), null],
    ['a position with a nickname that is an object', lib(pos(28, { n: { n: 'Ala' } })), null],

    ['an edit with id as text', lib(edit(BOGUS, '3')), null],
    ['an edit with id 2.5', lib(edit(BOGUS, 2.5)), null],
    ['an edit with id 12', lib(edit(BOGUS, 12)), null],
    ['an edit with id -1', lib(edit(BOGUS, -1)), null],
    ['an edit without id', lib(edit(BOGUS, undefined)), null],
    ['an edit with x 8.5', lib(edit([8.5, 70, 8], 3)), null],
    ['an edit with y as text', lib(edit([8, '70', 8], 3)), null],
    ['an edit with z 1e300', lib(edit([8, 70, 1e300], 3)), null],
    ['an edit with id 1e400', raw(JSON.stringify(edit(BOGUS, 0)).replace('"id":0', '"id":1e400')), null],

    ['a nickname of 17 characters', lib(pos(30, { n: 'x'.repeat(17) })), pos(30, { n: 'x'.repeat(16) })],
    ['an emoji across the 16th character', lib(pos(31, { n: 'a'.repeat(15) + '🙂🙂' })), pos(31, { n: 'a'.repeat(15) + '🙂' })],
    ['a nickname of 20 emoji', lib(pos(32, { n: '🙂'.repeat(20) })), pos(32, { n: '🙂'.repeat(16) })],
    ['a nickname of 16 characters and a `from` of its own', lib(pos(33, { n: 'Żółw z Gniezna 7', from: idH })), pos(33, { n: 'Żółw z Gniezna 7' })],

    // Chat lines go out under the name the room host gave the sender: the
    // nickname of its last position above. At most five lines here, so that
    // none is dropped for coming too fast.
    ['a chat line of 16,280 bytes', lib(padded({ t: 'chat' }, NEAR_LIMIT, 'text')), null],
    ['a chat line of 40,000 bytes', raw(padded({ t: 'chat' }, 40000, 'text')), null],
    ['a chat line of 2,048 characters', lib(padded({ t: 'chat' }, 2048, 'text')), chat('x'.repeat(256))],
    ['a chat line naming another player as its sender', lib({ t: 'chat', text: '<b>hej</b>', from: idB, n: 'Gospodarz' }), chat('<b>hej</b>')],
    ['a chat line with control characters', lib({ t: 'chat', text: '\u0000a\u0007b\u001b[1mc\u007f\n' }), chat('ab[1mc')],
    ['a chat line that is a number', lib({ t: 'chat', text: 5 }), null],
    ['a chat line that is a list', lib({ t: 'chat', text: ['hej'] }), null],
    ['a chat line without text', lib({ t: 'chat' }), null],
    ['a chat line of control characters and spaces', lib({ t: 'chat', text: ' \u0000\t\r\n ' }), null],
    ['the room host\'s notice of too many lines', lib({ t: 'chatLimit', from: idB }), null],
    ['the room host\'s word that someone joined', lib({ t: 'joined', from: idB, n: 'Gospodarz' }), null],
    ['the room host\'s word on a name', lib({ t: 'name', n: 'Gospodarz' }), null],
    ['a greeting with a nickname that is a list', lib({ t: 'hello', n: ['Ala'] }), null],
    ['a heartbeat answer with a clock from the future', lib({ t: 'pong', at: 1e300 }), null],
  ];
}

// Sends each {msg} through the peer library, each {raw} as bytes straight
// onto the data channel.
export function sendHostile(sends) {
  const bytes = new TextEncoder();
  for (const { msg, raw } of sends) {
    if (raw !== undefined) hostConn.dataChannel.send(bytes.encode(raw));
    else hostConn.send(msg);
  }
}
