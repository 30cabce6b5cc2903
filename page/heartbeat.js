// The room heartbeat: a frozen or vanished peer is closed.

// A peer that freezes or vanishes without closing may never be reported:
// the desktop program's data channels say nothing, and browsers only call the
// connection "disconnected". So every open connection carries a small 'beat'
// message every HEARTBEAT_MS, anything received counts as a sign of life, and
// a connection silent for SILENCE_MS is closed, which ends it like any other
// close: a peer that stops is dropped within SILENCE_MS and a beat or two,
// while a peer busy for a few seconds (the desktop program making many
// connections at once on a loaded machine) is forgiven. A timer drives it,
// not the frame loop: a hidden page gets no frames, while its timers still
// run, if slowed (once in 2 s in the desktop program's minimized window).
export const HEARTBEAT_MS = 1000;
const SILENCE_MS = 7000;
const QUIET_BEATS = 3;
// open connection -> { at: time of its last message, ticks: heartbeats since,
// rtt: its last round-trip time in ms or null, ponged: time of the last answer }
const liveness = new Map();

// A beat carries its sender's clock (`at`), and the other side sends it back
// in a 'pong', so each connection knows its round-trip time at no cost of
// its own. Beats are answered at most once per PONG_GAP_MS, so a peer sending
// beats by the thousand gets no more answers than an honest one. Peers that
// send beats without a clock (or never answer) leave the time unknown.
const PONG_GAP_MS = HEARTBEAT_MS / 2;

export function keepAlive(conn) {
  const life = { at: performance.now(), ticks: 0, rtt: null, ponged: -Infinity };
  liveness.set(conn, life);
  conn.on('data', msg => {
    life.at = performance.now();
    life.ticks = 0;
    if (msg?.t === 'beat') answerBeat(conn, life, msg.at);
    else if (msg?.t === 'pong') takePong(life, msg.at);
  });
  conn.on('close', () => liveness.delete(conn));
}

function answerBeat(conn, life, at) {
  if (typeof at !== 'number' || life.at - life.ponged < PONG_GAP_MS) return;
  life.ponged = life.at;
  conn.send({ t: 'pong', at });
}

// Only a time this page can have sent counts (NaN fails both checks).
function takePong(life, at) {
  const rtt = life.at - at;
  if (rtt >= 0 && rtt < SILENCE_MS) life.rtt = rtt;
}

export const rttOf = conn => liveness.get(conn)?.rtt ?? null;

// Silence is counted in this page's own heartbeats as well as in time, so
// that after this page itself stalled, the messages that waited behind the
// stall are read before their connection is judged. A room host's beat
// carries its clients' round-trip times (rtts).
export function heartbeat(rtts) {
  const now = performance.now();
  const beat = { t: 'beat', at: now, rtts };
  for (const [conn, life] of liveness) {
    if (!conn.open) liveness.delete(conn);
    else if (++life.ticks >= QUIET_BEATS && now - life.at >= SILENCE_MS) conn.close();
    else conn.send(beat);
  }
}
