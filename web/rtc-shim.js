// WebRTC data channels for the desktop program's web view, which has none of
// its own: RTCPeerConnection, RTCDataChannel, RTCSessionDescription and
// RTCIceCandidate, backed by the program's native engine. The program runs
// this before every document's scripts, as an expression applied to its own
// page's origin; it does nothing elsewhere, nor where the engine has WebRTC.
//
// Commands go to the engine through the bound call sfRtc, batched per task
// in calls that stay within the host's limits; the engine's events come
// back, in order and in batches, through window.__sfRtcEvents. A command the
// host refuses fails as a browser's would: its promise is rejected, or its
// channel gets an error event, and the console shows why. A connection's
// native side is made only when it is first negotiated, so a throw-away
// connection (a library's support probe) costs nothing.
(function (pageOrigin) {
  'use strict';
  if (location.origin !== pageOrigin || typeof window.RTCPeerConnection !== 'undefined') return;
  const bridge = window.sfRtc;
  if (typeof bridge !== 'function') return;

  const MAX_MESSAGE_SIZE = 65536;
  // A browser refuses to queue more than this for sending on one channel.
  const MAX_QUEUED_SEND = 16 << 20;
  // One bridge call: at most the host's 1,024 commands, and 1 MiB of JSON
  // text (the host takes 8 MiB), so that the UI thread reading it is never
  // held up long.
  const BATCH_COMMANDS = 1024;
  const BATCH_BYTES = 1 << 20;
  // A command's op, ids, flags and punctuation in JSON text, at most.
  const COMMAND_BYTES = 256;

  // ---- commands, batched: the bridge calls of one task ----
  let outbox = [];
  let lastBatchBytes = 0;
  function post(command) {
    const bytes = commandBytes(command);
    let batch = outbox[outbox.length - 1];
    if (!batch) queueMicrotask(flushOutbox);
    if (!batch || batch.length === BATCH_COMMANDS || lastBatchBytes + bytes > BATCH_BYTES) {
      outbox.push(batch = []);
      lastBatchBytes = 0;
    }
    batch.push(command);
    lastBatchBytes += bytes;
  }
  // The most a command can take in the call's JSON text: base64 stays as it
  // is, other text can grow sixfold (\u escapes).
  function commandBytes(command) {
    if (command.op === 'send' && command.binary) return COMMAND_BYTES + command.data.length;
    return COMMAND_BYTES + 6 * JSON.stringify(command).length;
  }
  function flushOutbox() {
    const batches = outbox;
    outbox = [];
    for (const batch of batches) bridge(batch).catch(reason => failBatch(batch, reason));
  }
  // The host took none of the batch: every command fails as if refused.
  function failBatch(batch, reason) {
    const msg = 'the program refused the commands: ' + String(reason && reason.message || reason);
    onEvents(batch.map(c => ({ e: c.req ? 'fail' : 'error', req: c.req, pc: c.pc, dc: c.dc, msg, n: c.op === 'send' ? sendSize(c) : 0 })));
  }
  function sendSize(command) {
    if (!command.binary) return new TextEncoder().encode(command.data).length;
    return command.data.length / 4 * 3 - (command.data.match(/=*$/)[0].length);
  }

  // Requests that settle a promise when the engine answers.
  const requests = new Map();
  let nextRequest = 1;
  function request(command) {
    return new Promise((resolve, reject) => {
      const req = nextRequest++;
      requests.set(req, { resolve, reject });
      post({ ...command, req });
    });
  }

  const connections = new Map();  // id -> RTCPeerConnection
  const channels = new Map();     // id -> RTCDataChannel
  let nextId = 1;

  // ---- events from the engine ----
  function onEvents(events) {
    for (const e of events) {
      try {
        dispatchEngineEvent(e);
      } catch (error) {
        // A throwing page handler must not cost the rest of the batch.
        setTimeout(() => { throw error; });
      }
    }
  }
  Object.defineProperty(window, '__sfRtcEvents', { value: onEvents, writable: true, configurable: true });

  function dispatchEngineEvent(e) {
    if (e.e === 'done' || e.e === 'fail') {
      const pending = requests.get(e.req);
      if (!pending) return;
      requests.delete(e.req);
      if (e.e === 'done') pending.resolve(e);
      else pending.reject(new DOMException(e.msg, 'OperationError'));
      return;
    }
    if (e.e === 'error') console.error('sfRtc: ' + e.msg);
    if (e.dc !== undefined && channels.has(e.dc)) return channels.get(e.dc)._engineEvent(e);
    if (e.pc !== undefined && connections.has(e.pc)) return connections.get(e.pc)._engineEvent(e);
  }

  // ---- helpers ----
  // on<name> handler properties over addEventListener, as browsers have them.
  function defineHandlers(proto, names) {
    for (const name of names) {
      const key = Symbol(name);
      Object.defineProperty(proto, 'on' + name, {
        configurable: true,
        enumerable: true,
        get() { return this[key] || null; },
        set(handler) {
          if (this[key]) this.removeEventListener(name, this[key]);
          this[key] = typeof handler === 'function' ? handler : null;
          if (this[key]) this.addEventListener(name, this[key]);
        },
      });
    }
  }
  function readOnly(proto, getters) {
    for (const [name, get] of Object.entries(getters)) Object.defineProperty(proto, name, { configurable: true, enumerable: true, get });
  }
  function fire(target, type, fields) {
    const event = new Event(type);
    if (fields) for (const [k, v] of Object.entries(fields)) Object.defineProperty(event, k, { value: v, enumerable: true });
    target.dispatchEvent(event);
  }
  function invalidState(what) { return new DOMException(what, 'InvalidStateError'); }

  function bytesOf(data) {
    if (data instanceof ArrayBuffer) return new Uint8Array(data);
    if (ArrayBuffer.isView(data)) return new Uint8Array(data.buffer, data.byteOffset, data.byteLength);
    throw new TypeError('RTCDataChannel.send takes a string, an ArrayBuffer or a view of one');
  }
  function toBase64(bytes) {
    let text = '';
    for (let i = 0; i < bytes.length; i += 0x8000) text += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
    return btoa(text);
  }
  function fromBase64(text) {
    const raw = atob(text);
    const bytes = new Uint8Array(raw.length);
    for (let i = 0; i < raw.length; i++) bytes[i] = raw.charCodeAt(i);
    return bytes;
  }

  // The media sections of a session description, each a list of its lines.
  function sections(sdp) {
    return sdp.split(/\r?\n/).reduce((list, line) => {
      if (line.startsWith('m=')) list.push([]);
      if (list.length) list[list.length - 1].push(line);
      return list;
    }, []);
  }
  function attribute(lines, name) {
    const line = lines.find(l => l.startsWith('a=' + name + ':'));
    return line ? line.slice(name.length + 3).trim() : null;
  }

  // ---- RTCSessionDescription and RTCIceCandidate ----
  class RTCSessionDescription {
    constructor(init = {}) {
      this.type = init.type;
      this.sdp = init.sdp === undefined ? '' : String(init.sdp);
    }
    toJSON() { return { type: this.type, sdp: this.sdp }; }
  }

  class RTCIceCandidate {
    constructor(init = {}) {
      if (init.sdpMid == null && init.sdpMLineIndex == null) throw new TypeError('sdpMid and sdpMLineIndex are both null');
      this.candidate = init.candidate === undefined ? '' : String(init.candidate);
      this.sdpMid = init.sdpMid ?? null;
      this.sdpMLineIndex = init.sdpMLineIndex ?? null;
      this.usernameFragment = init.usernameFragment ?? null;
    }
    toJSON() {
      return { candidate: this.candidate, sdpMid: this.sdpMid, sdpMLineIndex: this.sdpMLineIndex, usernameFragment: this.usernameFragment };
    }
  }
  // Candidate fields read from the candidate line (RFC 8839).
  const CANDIDATE_FIELDS = ['foundation', 'component', 'protocol', 'priority', 'address', 'port', 'type'];
  readOnly(RTCIceCandidate.prototype, Object.fromEntries(CANDIDATE_FIELDS.map((name, i) => [name, function () {
    const parts = this.candidate.replace(/^candidate:/, '').split(' ');
    const value = [parts[0], parts[1], parts[2], parts[3], parts[4], parts[5], parts[7]][i];
    if (value === undefined) return null;
    if (name === 'component') return value === '1' ? 'rtp' : 'rtcp';
    if (name === 'priority' || name === 'port') return Number(value);
    return name === 'protocol' ? value.toLowerCase() : value;
  }])));
  readOnly(RTCIceCandidate.prototype, { relayProtocol: () => null });

  // ---- RTCDataChannel ----
  const INTERNAL = Symbol('internal');

  class RTCDataChannel extends EventTarget {
    constructor(token, pc, id, label, ordered) {
      if (token !== INTERNAL) throw new TypeError('Illegal constructor');
      super();
      this._pc = pc;
      this._id = id;
      this._label = label;
      this._ordered = ordered;
      this._state = 'connecting';
      this._binaryType = 'blob';
      this._buffered = 0;  // bytes sent that have not left the program's send buffers
      this.bufferedAmountLowThreshold = 0;
      channels.set(id, this);
    }

    get binaryType() { return this._binaryType; }
    set binaryType(type) {
      if (type === 'blob' || type === 'arraybuffer') this._binaryType = type;
    }

    send(data) {
      if (this._state !== 'open') throw invalidState('RTCDataChannel.readyState is not \'open\'');
      const binary = typeof data !== 'string';
      const bytes = binary ? bytesOf(data) : null;
      const size = binary ? bytes.length : new TextEncoder().encode(data).length;
      if (size > MAX_MESSAGE_SIZE) throw new TypeError('Message too large');
      if (this._buffered + size > MAX_QUEUED_SEND) throw new DOMException('RTCDataChannel send queue is full', 'OperationError');
      this._buffered += size;
      post({ op: 'send', pc: this._pc._id, dc: this._id, binary, data: binary ? toBase64(bytes) : data });
    }

    // Bytes that left the send buffers, or were refused.
    _drained(size) {
      const before = this._buffered;
      this._buffered = Math.max(0, before - size);
      const low = this.bufferedAmountLowThreshold;
      if (before > low && this._buffered <= low && this._state === 'open') fire(this, 'bufferedamountlow');
    }

    close() {
      if (this._state === 'closing' || this._state === 'closed') return;
      if (!this._pc._native) return this._closed();
      this._state = 'closing';
      post({ op: 'dclose', pc: this._pc._id, dc: this._id });
    }

    _closed() {
      if (this._state === 'closed') return;
      this._state = 'closed';
      channels.delete(this._id);
      fire(this, 'close');
    }

    _engineEvent(e) {
      if (e.e === 'open' && this._state === 'connecting') {
        this._state = 'open';
        fire(this, 'open');
      } else if (e.e === 'msg' && this._state === 'open') {
        let data = e.data;
        if (e.binary) {
          const bytes = fromBase64(data);
          data = this._binaryType === 'arraybuffer' ? bytes.buffer : new Blob([bytes]);
        }
        this.dispatchEvent(new MessageEvent('message', { data }));
      } else if (e.e === 'drain') {
        this._drained(e.n);
      } else if (e.e === 'dclose') {
        this._closed();
      } else if (e.e === 'error') {
        if (e.n) this._drained(e.n);
        fire(this, 'error', { error: new DOMException(e.msg, 'OperationError') });
      }
    }
  }
  readOnly(RTCDataChannel.prototype, {
    label() { return this._label; },
    ordered() { return this._ordered; },
    readyState() { return this._state; },
    id() { return null; },
    protocol: () => '',
    negotiated: () => false,
    maxPacketLifeTime: () => null,
    maxRetransmits: () => null,
    bufferedAmount() { return this._buffered; },
  });
  defineHandlers(RTCDataChannel.prototype, ['open', 'message', 'close', 'closing', 'error', 'bufferedamountlow']);

  // ---- RTCPeerConnection ----
  const ICE_STATE = { new: 'new', connecting: 'checking', connected: 'connected', disconnected: 'disconnected', failed: 'failed', closed: 'closed' };

  class RTCPeerConnection extends EventTarget {
    constructor(configuration = {}) {
      super();
      this._config = { iceServers: [], ...configuration };
      this._id = nextId++;
      this._native = false;
      this._pendingChannels = [];
      this._signaling = 'stable';
      this._connection = 'new';
      this._ice = 'new';
      this._gathering = 'new';
      this._local = null;
      this._remote = null;
      // Candidates wait until the setLocalDescription caller has continued,
      // so the remote side gets the description before them.
      this._heldCandidates = [];
      this._releaseCandidates = false;
    }

    // The native side, made the first time it is needed.
    _ensureNative() {
      if (this._native) return;
      if (this._signaling === 'closed') throw invalidState('The RTCPeerConnection is closed');
      this._native = true;
      connections.set(this._id, this);
      post({ op: 'pc', pc: this._id, iceServers: this._config.iceServers });
      for (const dc of this._pendingChannels) post({ op: 'dc', pc: this._id, dc: dc._id, label: dc._label, ordered: dc._ordered });
      this._pendingChannels = [];
    }

    createDataChannel(label, options = {}) {
      if (this._signaling === 'closed') throw invalidState('The RTCPeerConnection is closed');
      const dc = new RTCDataChannel(INTERNAL, this, nextId++, String(label), options.ordered !== false);
      if (this._native) post({ op: 'dc', pc: this._id, dc: dc._id, label: dc._label, ordered: dc._ordered });
      else this._pendingChannels.push(dc);
      return dc;
    }

    async createOffer() {
      this._ensureNative();
      const { type, sdp } = await request({ op: 'offer', pc: this._id });
      return { type, sdp };
    }

    async createAnswer() {
      this._ensureNative();
      if (this._signaling !== 'have-remote-offer') throw invalidState('createAnswer needs a remote offer');
      const { type, sdp } = await request({ op: 'answer', pc: this._id });
      return { type, sdp };
    }

    async setLocalDescription(description) {
      this._ensureNative();
      if (!description || !description.sdp) {
        description = this._signaling === 'have-remote-offer' ? await this.createAnswer() : await this.createOffer();
      }
      const { type, sdp } = description;
      await request({ op: 'local', pc: this._id, type, sdp });
      this._local = new RTCSessionDescription({ type, sdp });
      this._setSignaling(type === 'offer' ? 'have-local-offer' : 'stable');
      setTimeout(() => this._startCandidates());
    }

    // As in the browsers' own, a candidate added while the description is
    // still being applied waits for it rather than failing.
    setRemoteDescription(description) {
      const applied = this._applyRemote(description);
      this._remoteApplied = applied.catch(() => {});
      return applied;
    }

    async _applyRemote(description) {
      this._ensureNative();
      const { type, sdp } = description;
      await request({ op: 'remote', pc: this._id, type, sdp });
      this._remote = new RTCSessionDescription({ type, sdp });
      this._setSignaling(type === 'offer' ? 'have-remote-offer' : 'stable');
    }

    async addIceCandidate(candidate) {
      await this._remoteApplied;
      if (this._signaling === 'closed') throw invalidState('The RTCPeerConnection is closed');
      if (!this._remote) throw invalidState('addIceCandidate needs a remote description');
      if (!candidate || !candidate.candidate) return;  // the end of the remote candidates
      let mline = candidate.sdpMLineIndex;
      if (mline == null) {
        const mids = sections(this._remote.sdp).map(lines => attribute(lines, 'mid'));
        mline = Math.max(0, mids.indexOf(candidate.sdpMid));
      }
      await request({ op: 'cand', pc: this._id, candidate: String(candidate.candidate), mline });
    }

    close() {
      if (this._signaling === 'closed') return;
      this._signaling = 'closed';
      this._connection = 'closed';
      this._ice = 'closed';
      if (this._native) post({ op: 'close', pc: this._id });
      connections.delete(this._id);
      for (const [, dc] of channels) if (dc._pc === this) { dc._state = 'closed'; channels.delete(dc._id); }
      this._pendingChannels = [];
    }

    getConfiguration() { return { ...this._config }; }
    getStats() { return Promise.resolve(new Map()); }
    getTransceivers() { return []; }
    getSenders() { return []; }
    getReceivers() { return []; }
    restartIce() {}
    addTrack() { throw new DOMException('Media tracks are not supported', 'NotSupportedError'); }
    addTransceiver() { throw new DOMException('Media tracks are not supported', 'NotSupportedError'); }

    _setSignaling(state) {
      if (this._signaling === state || this._signaling === 'closed') return;
      this._signaling = state;
      fire(this, 'signalingstatechange');
    }

    _startCandidates() {
      this._releaseCandidates = true;
      const held = this._heldCandidates;
      this._heldCandidates = [];
      for (const e of held) this._candidate(e);
    }

    _candidate(e) {
      if (this._signaling === 'closed') return;
      if (!this._releaseCandidates) return void this._heldCandidates.push(e);
      if (e.candidate === undefined) {
        this._setGathering('complete');
        return fire(this, 'icecandidate', { candidate: null });
      }
      this._setGathering('gathering');
      const local = sections(this._local.sdp);
      const lines = local[e.mline] || [];
      const candidate = new RTCIceCandidate({
        candidate: e.candidate,
        sdpMid: attribute(lines, 'mid') ?? String(e.mline),
        sdpMLineIndex: e.mline,
        usernameFragment: attribute(lines, 'ice-ufrag'),
      });
      fire(this, 'icecandidate', { candidate });
    }

    _setGathering(state) {
      if (this._gathering === state) return;
      this._gathering = state;
      fire(this, 'icegatheringstatechange');
    }

    _engineEvent(e) {
      if (this._signaling === 'closed') return;
      if (e.e === 'cand') {
        this._candidate(e);
      } else if (e.e === 'state') {
        // The engine reports the connection state only; the ICE state
        // follows from it.
        const ice = ICE_STATE[e.state] || 'new';
        if (ice !== this._ice) {
          this._ice = ice;
          fire(this, 'iceconnectionstatechange');
        }
        if (e.state !== this._connection) {
          this._connection = e.state;
          fire(this, 'connectionstatechange');
        }
      } else if (e.e === 'channel') {
        const dc = new RTCDataChannel(INTERNAL, this, e.dc, e.label, e.ordered);
        fire(this, 'datachannel', { channel: dc });
      }
    }
  }
  readOnly(RTCPeerConnection.prototype, {
    signalingState() { return this._signaling; },
    connectionState() { return this._connection; },
    iceConnectionState() { return this._ice; },
    iceGatheringState() { return this._gathering; },
    localDescription() { return this._local; },
    currentLocalDescription() { return this._signaling === 'stable' ? this._local : null; },
    pendingLocalDescription() { return this._signaling === 'stable' ? null : this._local; },
    remoteDescription() { return this._remote; },
    currentRemoteDescription() { return this._signaling === 'stable' ? this._remote : null; },
    pendingRemoteDescription() { return this._signaling === 'stable' ? null : this._remote; },
    canTrickleIceCandidates() { return this._remote ? true : null; },
    sctp() { return this._remote ? { maxMessageSize: MAX_MESSAGE_SIZE, maxChannels: null, state: this._connection, transport: null } : null; },
  });
  defineHandlers(RTCPeerConnection.prototype, [
    'icecandidate', 'icecandidateerror', 'iceconnectionstatechange', 'icegatheringstatechange', 'connectionstatechange',
    'signalingstatechange', 'negotiationneeded', 'datachannel', 'track',
  ]);

  for (const [name, value] of Object.entries({ RTCPeerConnection, RTCDataChannel, RTCSessionDescription, RTCIceCandidate })) {
    Object.defineProperty(window, name, { value, writable: true, configurable: true });
  }
})
