// Real instruments: a song played through a SoundFont by FluidSynth in WebAssembly (js-synthesizer's
// build of it), in an AudioWorklet, as `snt render` plays it. The page adds this script only when
// the user asks for a sound font. The worklet's three modules (FluidSynth, js-synthesizer's
// worklet side, and the processor below) are inside this script as text and reach the worklet
// as data: URLs, as the converter's worker reaches its own from this page's text: the page works
// opened from disk as it does from any server, and asks nothing of any network.
//
//   const synth = await SontraFontSynth.create(context, sf2Bytes);  // an ArrayBuffer
//   synth.message(bytes, context.currentTime + 0.1);  // as SontraSynth takes them
//   synth.silence(); synth.volume = 0.8; await synth.sync(); synth.close();
//
// A message is played at the sample of its audio time, in any AudioContext, an
// OfflineAudioContext too (sync() waits until the worklet holds every message sent before it,
// so that a rendering started then has them all). create() rejects, with a message a person
// reads, what is not a SoundFont 2 file or what FluidSynth cannot load, and everything where
// the browser has no AudioWorklet (SontraFontSynth.unavailable() tells why beforehand).
(function () {
  'use strict';
  const FLUIDSYNTH = __FLUIDSYNTH_SOURCE__;
  const JSSYNTH_WORKLET = __JSSYNTH_WORKLET_SOURCE__;
  const NAME = 'sontra-soundfont';

  // The processor, in the worklet's own scope (this function's text is its module).
  function processor() {
    const { Synthesizer } = AudioWorkletGlobalScope.JSSynth;
    const ready = Synthesizer.waitForWasmInitialized();

    class SontraFontProcessor extends AudioWorkletProcessor {
      constructor() {
        super();
        this.synth = null;
        this.font = false;
        this.closed = false;
        // Messages waiting for their sample, in order of it: {frame, bytes}.
        this.queue = [];
        this.head = 0;
        // Messages from the page are taken one after another, each once the one before is done.
        this.work = ready.then(() => {
          this.synth = new Synthesizer();
          this.synth.init(sampleRate);
        });
        this.port.onmessage = (e) => {
          this.work = this.work.then(() => this.take(e.data)).catch((error) => {
            this.port.postMessage({ id: e.data.id, error: String((error && error.message) || error) });
          });
        };
      }

      async take(m) {
        switch (m.op) {
          case 'font': {
            const id = await this.synth.loadSFont(m.bytes);
            this.font = true;
            this.port.postMessage({ id: m.id, font: id });
            return;
          }
          case 'events': {
            const last = this.head < this.queue.length ? this.queue[this.queue.length - 1].frame : -Infinity;
            for (let i = 0; i < m.frames.length; ++i)
              this.queue.push({ frame: m.frames[i], bytes: m.data.subarray(m.offsets[i], m.offsets[i + 1]) });
            // Batches come in order of time; one that does not is sorted in (stably: messages
            // of the same sample keep their order).
            if (m.frames.length && m.frames[0] < last) {
              const rest = this.queue.slice(this.head).sort((a, b) => a.frame - b.frame);
              this.queue = rest;
              this.head = 0;
            }
            return;
          }
          case 'silence':
            // Nothing more of what was sent, and the synthesizer as new (the page sends the
            // song's controllers again from its start).
            this.queue = [];
            this.head = 0;
            this.synth.midiSystemReset();
            return;
          case 'sync':
            this.port.postMessage({ id: m.id });
            return;
          case 'close':
            this.closed = true;
            this.queue = [];
            this.synth.close();
            return;
          default:
            return;
        }
      }

      // One message, as snt render hands it to FluidSynth.
      play(b) {
        const s = this.synth, ch = b[0] & 15, d1 = b.length > 1 ? b[1] : 0, d2 = b.length > 2 ? b[2] : 0;
        switch (b[0] >> 4) {
          case 0x8:
            return s.midiNoteOff(ch, d1);
          case 0x9:
            return d2 === 0 ? s.midiNoteOff(ch, d1) : s.midiNoteOn(ch, d1, d2);
          case 0xA:
            return s.midiKeyPressure(ch, d1, d2);
          case 0xB:
            return s.midiControl(ch, d1, d2);
          case 0xC:
            return s.midiProgramChange(ch, d1);
          case 0xD:
            return s.midiChannelPressure(ch, d1);
          case 0xE:
            return s.midiPitchBend(ch, (d2 << 7) | d1);
          default:
            if (b[0] === 0xF0 && b.length >= 2) s.midiSysEx(b.subarray(1, b[b.length - 1] === 0xF7 ? b.length - 1 : b.length));
            else if (b[0] === 0xFF) s.midiSystemReset();
            return undefined;
        }
      }

      process(inputs, outputs) {
        if (this.closed) return false;
        const out = outputs[0], n = out[0].length;
        if (!this.synth || !this.font) return true;
        const end = currentFrame + n, q = this.queue;
        let pos = 0;
        // Rendered up to each message's sample, the message played there.
        while (this.head < q.length && q[this.head].frame < end) {
          const e = q[this.head++];
          const at = Math.max(pos, Math.min(n, e.frame - currentFrame));
          if (at > pos) this.render(out, pos, at);
          pos = at;
          this.play(e.bytes);
        }
        if (pos < n) this.render(out, pos, n);
        if (this.head > 4096 && this.head * 2 > q.length) {
          this.queue = q.slice(this.head);
          this.head = 0;
        }
        return true;
      }

      render(out, from, to) {
        this.synth.render([out[0].subarray(from, to), (out[1] || out[0]).subarray(from, to)]);
      }
    }
    registerProcessor('sontra-soundfont', SontraFontProcessor);
  }
  const PROCESSOR = `(${processor.toString()})();\n`;

  // The modules, once for each context, from data: URLs: a page opened from disk has no origin
  // to share with a blob: URL, and a worklet refuses a module from one (a worker does not).
  const loaded = new WeakMap();
  function modules(context) {
    const why = unavailable();
    if (why) return Promise.reject(new Error(why));
    if (!loaded.has(context)) {
      let chain = Promise.resolve();
      for (const text of [FLUIDSYNTH, JSSYNTH_WORKLET, PROCESSOR]) {
        const url = 'data:text/javascript;charset=utf-8,' + encodeURIComponent(text);
        chain = chain.then(() => context.audioWorklet.addModule(url));
      }
      chain = chain.catch((e) => {
        loaded.delete(context);
        throw new Error(`the synthesizer did not start in this browser (${e.name})`);
      });
      loaded.set(context, chain);
    }
    return loaded.get(context);
  }

  // Why no sound font can play here, or null. Browsers have worklets only on pages of a secure
  // origin: https, this machine, a file.
  function unavailable() {
    if (typeof AudioWorklet === 'undefined') {
      return 'this browser plays a sound font only on a page opened from disk or served over https ' +
             '(it has no AudioWorklet here)';
    }
    return null;
  }

  // What a file is, by its header: null for a SoundFont 2 file, else the reason it is not one.
  function refusal(bytes) {
    const b = new Uint8Array(bytes, 0, Math.min(bytes.byteLength, 40));
    const text = (from, to) => String.fromCharCode(...b.subarray(from, to));
    if (b.length < 12 || text(0, 4) !== 'RIFF' || text(8, 12) !== 'sfbk') return 'not a SoundFont (.sf2) file';
    // SF3 (compressed samples) needs a decoder that this build of FluidSynth leaves out.
    if (text(12, 16) === 'LIST' && text(20, 28) === 'INFOifil' && b.length >= 34 && b[32] >= 3)
      return 'a compressed SoundFont (.sf3): only .sf2 files play here';
    return null;
  }

  class SontraFontSynth {
    static async create(context, bytes, destination = context.destination) {
      const why = refusal(bytes);
      if (why) throw new Error(why);
      await modules(context);
      const synth = new SontraFontSynth(context, destination);
      try {
        await synth.call({ op: 'font', bytes });
      } catch (e) {
        synth.close();
        throw new Error(`FluidSynth cannot load it (${e.message || 'a damaged sound font'})`);
      }
      return synth;
    }

    constructor(context, destination) {
      this.ctx = context;
      this.node = new AudioWorkletNode(context, NAME, { numberOfInputs: 0, numberOfOutputs: 1,
                                                        outputChannelCount: [2] });
      // The volume, and a tap for whoever wants to hear what plays.
      this.output = context.createGain();
      this.node.connect(this.output).connect(destination);
      this.waiting = new Map();
      this.nextId = 1;
      this.pending = null;
      this.node.port.onmessage = (e) => {
        const w = this.waiting.get(e.data.id);
        if (!w) return;
        this.waiting.delete(e.data.id);
        if (e.data.error) w.reject(new Error(e.data.error));
        else w.resolve(e.data);
      };
    }

    call(m) {
      this.flush();
      const id = this.nextId++;
      return new Promise((resolve, reject) => {
        this.waiting.set(id, { resolve, reject });
        this.node.port.postMessage(Object.assign({ id }, m));
      });
    }

    // The master volume, 0 to 1.
    set volume(v) {
      this.output.gain.value = v;
    }

    // One MIDI message (its status byte first) at the audio time given. The messages of one
    // task go to the worklet together.
    message(b, time) {
      if (!this.pending) {
        this.pending = { frames: [], bytes: [] };
        queueMicrotask(() => this.flush());
      }
      this.pending.frames.push(Math.max(0, Math.round(time * this.ctx.sampleRate)));
      this.pending.bytes.push(Uint8Array.from(b));
    }

    flush() {
      const p = this.pending;
      if (!p || !this.node) return;
      this.pending = null;
      const offsets = new Uint32Array(p.bytes.length + 1);
      for (let i = 0; i < p.bytes.length; ++i) offsets[i + 1] = offsets[i] + p.bytes[i].length;
      const data = new Uint8Array(offsets[p.bytes.length]);
      p.bytes.forEach((m, i) => data.set(m, offsets[i]));
      const frames = Float64Array.from(p.frames);
      this.node.port.postMessage({ op: 'events', frames, offsets, data },
                                 [frames.buffer, offsets.buffer, data.buffer]);
    }

    // Every note stops at once and what was sent for later is dropped (a pause or a seek).
    silence() {
      this.pending = null;
      if (this.node) this.node.port.postMessage({ op: 'silence' });
    }

    // Resolves once the worklet holds every message sent before.
    sync() {
      return this.call({ op: 'sync' });
    }

    close() {
      if (!this.node) return;
      this.pending = null;
      this.node.port.postMessage({ op: 'close' });
      this.node.disconnect();
      this.output.disconnect();
      this.node.port.close();
      this.node = null;
      for (const w of this.waiting.values()) w.reject(new Error('closed'));
      this.waiting.clear();
    }
  }
  SontraFontSynth.refusal = refusal;
  SontraFontSynth.unavailable = unavailable;

  window.SontraFontSynth = SontraFontSynth;
})();
