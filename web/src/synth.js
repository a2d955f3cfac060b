// A small General MIDI synth on WebAudio: an oscillator a note, its waveform and envelope by the
// channel program's family, noise for the drums of channel 10, volume, expression and pan
// controllers and pitch bend per channel. Messages are scheduled at times of the audio clock,
// so that a player can hand them over ahead of time; any AudioContext will do, an
// OfflineAudioContext too.
//
//   const synth = new SontraSynth(context);
//   synth.message(bytes, context.currentTime + 0.1);
//
// SontraPlayback plays a sontra player (window.sontra.open) through one, or through any synth of
// the same form (message, silence, volume: soundfont.js's SontraFontSynth): play, pause, seek, and
// another synth from where it is.
(function () {
  'use strict';

  // By program family (program / 8): waveform, attack and decay seconds, the level it decays
  // to (0: it dies away), release seconds, loudness.
  const FAMILIES = [
    ['triangle', 0.004, 1.2, 0.0, 0.25, 1.0],  // piano
    ['sine', 0.002, 0.6, 0.0, 0.3, 1.0],       // chromatic percussion
    ['square', 0.01, 0.1, 0.9, 0.08, 0.35],    // organ
    ['sawtooth', 0.003, 0.9, 0.0, 0.2, 0.45],  // guitar
    ['triangle', 0.005, 0.4, 0.7, 0.1, 1.2],   // bass
    ['sawtooth', 0.08, 0.2, 0.85, 0.3, 0.35],  // strings
    ['sawtooth', 0.1, 0.2, 0.85, 0.4, 0.35],   // ensemble
    ['sawtooth', 0.03, 0.2, 0.8, 0.15, 0.4],   // brass
    ['square', 0.03, 0.2, 0.8, 0.12, 0.35],    // reed
    ['sine', 0.04, 0.2, 0.85, 0.15, 1.0],      // pipe
    ['square', 0.01, 0.2, 0.8, 0.1, 0.3],      // synth lead
    ['triangle', 0.25, 0.5, 0.8, 0.6, 0.9],    // synth pad
    ['sine', 0.05, 0.5, 0.6, 0.4, 0.8],        // synth effects
    ['triangle', 0.005, 0.8, 0.0, 0.2, 1.0],   // ethnic
    ['sine', 0.002, 0.3, 0.0, 0.1, 1.0],       // percussive
    ['sine', 0.05, 0.3, 0.5, 0.3, 0.6],        // sound effects
  ];
  const DRUMS = 9;
  const MAX_VOICES = 48;

  class SontraSynth {
    constructor(context, destination = context.destination) {
      this.ctx = context;
      this.master = context.createGain();
      this.master.gain.value = 0.25;
      this.master.connect(destination);
      this.noise = context.createBuffer(1, context.sampleRate, context.sampleRate);
      const d = this.noise.getChannelData(0);
      let seed = 1;
      for (let i = 0; i < d.length; ++i) {
        seed = (seed * 1103515245 + 12345) >>> 0;
        d[i] = seed / 2147483648 - 1;
      }
      this.channels = [];
      for (let ch = 0; ch < 16; ++ch) {
        const gain = context.createGain(), pan = context.createStereoPanner();
        gain.connect(pan).connect(this.master);
        this.channels.push({ gain, pan, program: 0, volume: 100, expression: 127, bend: 0,
                             voices: new Map() });
        this.level(ch, 0);
      }
      this.voices = []; // every voice sounding, oldest first
    }

    // The master volume, 0 to 1.
    set volume(v) {
      this.master.gain.value = 0.25 * v;
    }

    level(ch, time) {
      const c = this.channels[ch];
      const v = (c.volume / 127) * (c.expression / 127);
      c.gain.gain.setValueAtTime(v * v, time);
    }

    // One MIDI message (its status byte first) at the audio time given.
    message(b, time) {
      if (b.length < 2 || b[0] < 0x80 || b[0] >= 0xF0) return;
      const ch = b[0] & 15, c = this.channels[ch];
      switch (b[0] & 0xF0) {
        case 0x90:
          if (b[2] > 0) return this.noteOn(ch, b[1], b[2], time);
        // fall through: velocity 0 is a note off
        case 0x80:
          return this.noteOff(ch, b[1], time);
        case 0xB0:
          if (b[1] === 7) c.volume = b[2];
          else if (b[1] === 11) c.expression = b[2];
          else if (b[1] === 10) c.pan.pan.setValueAtTime((b[2] - 64) / 64, time);
          else if (b[1] === 121) {
            c.volume = 100;
            c.expression = 127;
            c.bend = 0;
            c.pan.pan.setValueAtTime(0, time);
          } else if (b[1] === 120 || b[1] >= 123) {
            for (const key of [...c.voices.keys()]) this.noteOff(ch, key, time, b[1] === 120);
          }
          if (b[1] === 7 || b[1] === 11 || b[1] === 121) this.level(ch, time);
          return;
        case 0xC0:
          c.program = b[1] & 0x7F;
          return;
        case 0xE0: {
          // Two semitones either way.
          c.bend = (((b[2] << 7) | b[1]) - 8192) / 8192 * 200;
          for (const v of c.voices.values()) if (v.osc) v.osc.detune.setValueAtTime(c.bend, time);
          return;
        }
        default:
          return;
      }
    }

    noteOn(ch, key, velocity, time) {
      const c = this.channels[ch], ctx = this.ctx;
      this.noteOff(ch, key, time, true);
      while (this.voices.length >= MAX_VOICES) this.end(this.voices[0], time, true);
      const env = ctx.createGain();
      env.connect(c.gain);
      const peak = (velocity / 127) ** 1.5;
      const v = { ch, key, env, osc: null, src: null, release: 0.1 };
      if (ch === DRUMS) {
        const src = ctx.createBufferSource();
        src.buffer = this.noise;
        src.loop = true;
        const filter = ctx.createBiquadFilter();
        let decay = 0.12;
        if (key <= 36) [filter.type, filter.frequency.value, decay] = ['lowpass', 180, 0.25];
        else if (key === 38 || key === 40) [filter.type, filter.frequency.value] = ['bandpass', 1800];
        else if (key === 42 || key === 44) [filter.type, filter.frequency.value, decay] = ['highpass', 7000, 0.05];
        else if (key === 46 || key === 49 || key === 57 || key === 51) [filter.type, filter.frequency.value, decay] = ['highpass', 5000, 0.5];
        else [filter.type, filter.frequency.value] = ['bandpass', 200 + (key - 35) * 60];
        src.connect(filter).connect(env);
        env.gain.setValueAtTime(0, time);
        env.gain.linearRampToValueAtTime(peak, time + 0.002);
        env.gain.exponentialRampToValueAtTime(0.001, time + decay);
        src.start(time);
        src.stop(time + decay + 0.05);
        v.src = src;
        v.until = time + decay + 0.05;
      } else {
        const [type, attack, decay, sustain, release, loud] = FAMILIES[c.program >> 3];
        const osc = ctx.createOscillator();
        osc.type = type;
        osc.frequency.value = 440 * 2 ** ((key - 69) / 12);
        osc.detune.setValueAtTime(c.bend, time);
        osc.connect(env);
        const top = peak * loud;
        env.gain.setValueAtTime(0, time);
        env.gain.linearRampToValueAtTime(top, time + attack);
        // Dying away: to a thousandth over the decay time and then silence.
        if (sustain > 0) env.gain.setTargetAtTime(top * sustain, time + attack, decay / 3);
        else env.gain.setTargetAtTime(0, time + attack, decay);
        osc.start(time);
        v.osc = osc;
        v.release = release;
        c.voices.set(key, v);
        v.until = Infinity;
      }
      this.voices.push(v);
      const onEnded = () => {
        const i = this.voices.indexOf(v);
        if (i >= 0) this.voices.splice(i, 1);
        env.disconnect();
      };
      (v.osc || v.src).onended = onEnded;
    }

    noteOff(ch, key, time, quick = false) {
      const c = this.channels[ch], v = c.voices.get(key);
      if (!v) return;
      c.voices.delete(key);
      this.end(v, time, quick);
    }

    end(v, time, quick) {
      const i = this.voices.indexOf(v);
      if (i >= 0) this.voices.splice(i, 1);
      if (this.channels[v.ch].voices.get(v.key) === v) this.channels[v.ch].voices.delete(v.key);
      const release = quick ? 0.01 : v.release;
      const t = Math.max(time, this.ctx.currentTime);
      v.env.gain.cancelScheduledValues(t);
      v.env.gain.setTargetAtTime(0, t, release / 4);
      const node = v.osc || v.src;
      try {
        node.stop(Math.min(v.until, t + release * 1.5 + 0.01));
      } catch (e) {
        // stopped already
      }
    }

    // Every note stops at once (a pause or a seek); the controllers stay.
    silence() {
      const t = this.ctx.currentTime;
      for (const v of [...this.voices]) this.end(v, t, true);
      for (const c of this.channels) c.voices.clear();
    }
  }

  // Plays a player's messages through a synth, reading ahead of the audio clock: its own
  // SontraSynth (builtin), or the one given.
  class SontraPlayback {
    constructor(player, context, synth = null) {
      this.player = player;
      this.ctx = context;
      this.builtin = new SontraSynth(context);
      this.synth = synth || this.builtin;
      this.at = 0; // song seconds where a pause left it
      this.playing = false;
      this.run = 0; // which play() the reading belongs to
      this.origin = null; // the audio time of the song's start, once a play() has read up to `at`
      this.onend = null;
    }
    get position() {
      // (A pause or a switch of synths before play() has begun the song finds it where it was.)
      if (!this.playing || this.origin === null) return this.at;
      return Math.min(Math.max(this.ctx.currentTime - this.origin, 0), this.player.length || Infinity);
    }
    async play() {
      if (this.playing) return;
      await this.ctx.resume();
      const run = ++this.run;
      this.playing = true;
      // Controllers and programs before the start apply from it: the song is read from its
      // beginning with the notes left out.
      this.synth.silence();
      await this.player.seek(0);
      const before = await this.player.read(this.at - 1e-9, Infinity, { notes: false });
      if (run !== this.run) return;
      const now = this.ctx.currentTime + 0.1;
      for (let i = 0; i < before.times.length; ++i)
        this.synth.message(before.data.subarray(before.offsets[i], before.offsets[i + 1]), now);
      this.origin = now - this.at;
      this.ahead = this.at;
      this.ended = before.ended;
      this.timer = setInterval(() => this.fill(run), 50);
      this.fill(run);
    }
    async fill(run) {
      if (this.busy || run !== this.run) return;
      const horizon = this.ctx.currentTime - this.origin + 1.0;
      if (!this.ended && this.ahead < horizon) {
        this.busy = true;
        try {
          const most = 20000, batch = await this.player.read(horizon, most);
          if (run !== this.run) return;
          const n = batch.times.length;
          for (let i = 0; i < n; ++i)
            this.synth.message(batch.data.subarray(batch.offsets[i], batch.offsets[i + 1]),
                               this.origin + batch.times[i]);
          // A full batch may stop short of the horizon: the next one goes on from its end.
          this.ahead = n === most ? batch.times[n - 1] : horizon;
          this.ended = batch.ended;
        } finally {
          this.busy = false;
        }
      }
      const end = Math.max(this.player.length, this.ahead);
      if (this.ended && this.ctx.currentTime - this.origin > end + 0.5) {
        this.pause();
        this.at = 0;
        if (this.onend) this.onend();
      }
    }
    pause() {
      if (!this.playing) return;
      this.at = this.position;
      this.playing = false;
      this.origin = null;
      ++this.run;
      clearInterval(this.timer);
      this.synth.silence();
    }
    async seek(seconds) {
      const was = this.playing;
      this.pause();
      this.at = Math.max(0, Math.min(seconds, this.player.length));
      if (was) await this.play();
    }
    stop() {
      this.pause();
      this.at = 0;
    }
    // Goes on through another synth (null: the built-in one) from where the song is.
    async useSynth(synth) {
      synth = synth || this.builtin;
      if (synth === this.synth) return;
      const was = this.playing;
      this.pause();
      this.synth = synth;
      if (was) await this.play();
    }
  }

  window.SontraSynth = SontraSynth;
  window.SontraPlayback = SontraPlayback;
})();
