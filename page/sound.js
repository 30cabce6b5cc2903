// Sound effects, made in the page with Web Audio from noise and tones (no
// files), and their captions. Browsers let a page sound only after the
// player's first click or key, so the audio context is made then; what
// happens before is silent. Each effect is a few short-lived nodes, so
// playing one costs the frame loop next to nothing.

import { text } from './strings.js';

const CAPTION_MS = 2000;
const MAX_CAPTIONS = 4;
const NOISE_SECONDS = 0.5;
// No more voices at once than this: a burst of steps and edits stays cheap.
const MAX_VOICES = 12;

// Steps sound by what the feet stand on.
const STEP_KINDS = { grass: 'soft', leaves: 'soft', dirt: 'soft', wool: 'soft', sand: 'grainy', stone: 'hard', brick: 'hard', glass: 'hard', planks: 'wood' };

// Each effect: noise through a filter ({ noise: filter type, hz, q }) or a
// tone ({ tone: wave, hz, to: the pitch it glides to }), loudness and length
// in seconds; `then` plays another part after `after` seconds.
const EFFECTS = {
  step_soft: { noise: 'lowpass', hz: 600, gain: 0.25, length: 0.09 },
  step_grainy: { noise: 'highpass', hz: 2500, gain: 0.18, length: 0.1 },
  step_hard: { noise: 'bandpass', hz: 1800, q: 3, gain: 0.35, length: 0.05 },
  step_wood: { tone: 'triangle', hz: 180, to: 120, gain: 0.3, length: 0.07 },
  break: { noise: 'lowpass', hz: 1400, gain: 0.6, length: 0.22 },
  place: { tone: 'square', hz: 140, to: 90, gain: 0.25, length: 0.08 },
  land: { noise: 'lowpass', hz: 300, gain: 0.7, length: 0.16 },
  chat: { tone: 'sine', hz: 880, gain: 0.2, length: 0.08, then: 'chat2', after: 0.09 },
  chat2: { tone: 'sine', hz: 1320, gain: 0.2, length: 0.1 },
  join: { tone: 'sine', hz: 520, to: 780, gain: 0.25, length: 0.25 },
  leave: { tone: 'sine', hz: 780, to: 520, gain: 0.25, length: 0.25 },
  click: { tone: 'square', hz: 1200, gain: 0.12, length: 0.025 },
};

let context = null;       // made at the player's first input
let output = null;        // the gain every effect goes through
let noise = null;         // half a second of white noise, made once
let voices = 0;
let volume = 1, effectsVolume = 1, captionsOn = false;

const captionsBox = document.getElementById('soundCaptions');

// 0–100 each; either at 0 is silence, and no node is made at all.
export function setVolume(percent) {
  volume = percent / 100;
  if (output) output.gain.value = volume * effectsVolume;
}
export function setEffectsVolume(percent) {
  effectsVolume = percent / 100;
  if (output) output.gain.value = volume * effectsVolume;
}
export function showCaptions(on) {
  captionsOn = on;
  if (!on) captionsBox.replaceChildren();
}

function startAudio() {
  removeEventListener('pointerdown', startAudio, true);
  removeEventListener('keydown', startAudio, true);
  if (typeof AudioContext !== 'function') return;
  context = new AudioContext();
  output = context.createGain();
  output.gain.value = volume * effectsVolume;
  output.connect(context.destination);
  noise = context.createBuffer(1, Math.round(context.sampleRate * NOISE_SECONDS), context.sampleRate);
  const samples = noise.getChannelData(0);
  for (let i = 0; i < samples.length; i++) samples[i] = Math.random() * 2 - 1;
}
addEventListener('pointerdown', startAudio, true);
addEventListener('keydown', startAudio, true);
// Buttons, boxes and lists of the menus and panels click.
addEventListener('click', e => {
  if (e.target instanceof Element && e.target.closest('button, select, input[type=checkbox]')) playSound('click');
}, true);

function playPart(effect, at) {
  const envelope = context.createGain();
  envelope.gain.setValueAtTime(effect.gain, at);
  envelope.gain.exponentialRampToValueAtTime(0.001, at + effect.length);
  envelope.connect(output);
  let source;
  if (effect.noise) {
    source = context.createBufferSource();
    source.buffer = noise;
    const filter = context.createBiquadFilter();
    filter.type = effect.noise;
    filter.frequency.value = effect.hz;
    if (effect.q) filter.Q.value = effect.q;
    source.connect(filter).connect(envelope);
  } else {
    source = context.createOscillator();
    source.type = effect.tone;
    source.frequency.setValueAtTime(effect.hz, at);
    if (effect.to) source.frequency.exponentialRampToValueAtTime(effect.to, at + effect.length);
    source.connect(envelope);
  }
  voices++;
  source.onended = () => {
    voices--;
    envelope.disconnect();
  };
  source.start(at);
  source.stop(at + effect.length);
  if (effect.then) playPart(EFFECTS[effect.then], at + effect.after);
}

function caption(name) {
  const line = document.createElement('div');
  line.textContent = text('sound_' + name);
  captionsBox.appendChild(line);
  if (captionsBox.childElementCount > MAX_CAPTIONS) captionsBox.firstElementChild.remove();
  setTimeout(() => line.remove(), CAPTION_MS);
}

// One effect by name ('break', 'land', …); a step names the block stood on.
export function playSound(name) {
  if (captionsOn) caption(name);
  if (context === null || volume === 0 || effectsVolume === 0 || voices >= MAX_VOICES) return;
  playPart(EFFECTS[name], context.currentTime);
}

export const playStep = blockName => playSound('step_' + (STEP_KINDS[blockName] ?? 'hard'));
