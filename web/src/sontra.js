// window.sontra: the converter and the player of the C API, in WebAssembly, in Web Workers.
//
//   const {bytes, report} = await sontra.convert(midiBytes, {compliancy: 2, compression: 1},
//                                                 (fraction) => ...);
//   const player = await sontra.open(bytes);   // {length, seek, read, notes, close}
//
// Options as the C API names them, each a word of the library's or its number, as snt takes
// them (compliancy "none" "gm" "gs" "xg" or 0-3, compression "off" "on" or 0/1 or a boolean,
// sysex "keep" "filter", keep "standard" "smaller" "compressed" "uncompressed" or 0-3, earlier);
// what is not given is the library's default (sontra.options() tells them all), and anything
// the library does not take is refused. The report in camelCase (format, tracks, midiSize,
// uncompressedSize, compressedSize, seconds, keptCompressed, lengthCapped). A failure rejects
// with an Error whose message is the library's text ("not a MIDI file"), with code (SONTRA_*),
// kind (the library's name, "not_midi") and the report as far as it got. Nothing leaves the
// machine: the workers are made from this script's own text.
(function () {
  'use strict';
  const WORKER_SOURCE = __WORKER_SOURCE__;
  const VERSION = __VERSION__;

  // A worker from a blob of the source: a page opened from disk may not start one from a file.
  class Channel {
    constructor() {
      this.url = URL.createObjectURL(new Blob([WORKER_SOURCE], { type: 'text/javascript' }));
      this.worker = new Worker(this.url);
      this.waiting = new Map();
      this.nextId = 1;
      this.worker.onmessage = (event) => {
        const m = event.data, w = this.waiting.get(m.id);
        if (!w) return;
        if ('progress' in m) {
          if (w.progress) w.progress(m.progress);
          return;
        }
        this.waiting.delete(m.id);
        if (m.ok) {
          w.resolve(m.value);
        } else {
          const e = new Error(m.error.message);
          e.code = m.error.code;
          e.kind = m.error.kind || 'failed';
          if (m.error.report) e.report = m.error.report;
          w.reject(e);
        }
      };
      this.worker.onerror = (event) => {
        for (const w of this.waiting.values()) w.reject(new Error(event.message || 'worker failed'));
        this.waiting.clear();
      };
    }
    call(op, args = {}, progress = null, transfer = []) {
      const id = this.nextId++;
      return new Promise((resolve, reject) => {
        this.waiting.set(id, { resolve, reject, progress });
        this.worker.postMessage(Object.assign({ id, op }, args), transfer);
      });
    }
  }

  // Conversions take turns in one worker; players live in another, so that listening to one
  // file goes on while others convert.
  let converter = null, playing = null, optionTable = null;
  const conversions = () => (converter = converter || new Channel());
  const players = () => (playing = playing || new Channel());

  function bytesOf(data) {
    if (data instanceof ArrayBuffer) return new Uint8Array(data.slice(0));
    if (ArrayBuffer.isView(data))
      return new Uint8Array(data.buffer.slice(data.byteOffset, data.byteOffset + data.byteLength));
    throw new TypeError('sontra: bytes expected (an ArrayBuffer or a typed array)');
  }

  // A player over an event file: seek(seconds); read(untilSeconds, max, {notes: false} to leave
  // note ons and offs out) gives the messages from where the player is up to that time as
  // {times, offsets, data, ended, damaged} (message i is data[offsets[i]..offsets[i+1]]; damaged:
  // null, or the library's text where a damaged file ends); events() all of them one by one;
  // notes() the song's notes and changes paired for drawing; close().
  class Player {
    constructor(handle, length) {
      this.handle = handle;
      this.length = length;
    }
    seek(seconds) {
      return players().call('seek', { handle: this.handle, seconds });
    }
    read(until = Infinity, max = Infinity, { notes = true } = {}) {
      return players().call('read', { handle: this.handle, until, max, notes });
    }
    async *events() {
      for (;;) {
        const batch = await this.read(Infinity, 4096);
        for (let i = 0; i < batch.times.length; ++i)
          yield { seconds: batch.times[i],
                  bytes: batch.data.subarray(batch.offsets[i], batch.offsets[i + 1]) };
        if (batch.ended) return;
      }
    }
    notes() {
      return players().call('notes', { handle: this.handle });
    }
    close() {
      return players().call('close', { handle: this.handle });
    }
  }

  window.sontra = {
    version: VERSION,
    // Every option of the library, {name: {words, values, default}}: its words by number, its
    // values as a person reads them ("none, gm, gs or xg (or 0-3)"), and its default (a word,
    // or a number for an option without words).
    options() {
      return (optionTable = optionTable || conversions().call('options'));
    },
    convert(midi, options = {}, progress = null) {
      const bytes = bytesOf(midi);
      return conversions().call('convert', { bytes, options }, progress, [bytes.buffer]);
    },
    async open(snt) {
      const bytes = bytesOf(snt);
      const p = await players().call('open', { bytes }, null, [bytes.buffer]);
      return new Player(p.handle, p.length);
    },
    // The library's own version, as its WebAssembly says.
    libraryVersion() {
      return conversions().call('version');
    },
  };
})();
