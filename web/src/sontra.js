// window.sontra: the converter and the player of the C API, in WebAssembly, in Web Workers.
//
//   const {bytes, report} = await sontra.convert(midiBytes, {compliancy: 'gs', compression: 'on'},
//                                                 (fraction) => ...);  // every 25 ms or so
//   report.warnings: [{kind, message, place, track, offset, tick, count}], what the reading of
//   the MIDI file repaired or dropped;
//   const findings = await sontra.check(bytes);  // the same and the musical check, of a MIDI
//                                                // file or an event file, writing nothing
//   const player = await sontra.open(bytes);   // {length, compressed, uncompressedSize,
//                                              //  compressedSize, seek, read, notes, close}
//
// The bytes: an ArrayBuffer or a typed array (copied), or a Blob such as a File, which the
// worker reads when the call's turn comes (so that the page's thread never holds the file).
//
// Options as the C API names them, each a word of the library's or its number, as snt takes
// them (compliancy "none" "gm" "gs" "xg" or 0-3, compression "off" "on" or 0/1 or a boolean,
// sysex "keep" "filter", keep "standard" "smaller" "compressed" "uncompressed" or 0-3, earlier);
// what is not given is the library's default (sontra.options() tells them all), and anything
// the library does not take is refused: another word, a number that is not whole, a value that
// is neither a word, a number nor a boolean; so is a progress that is not a function. A
// progress function that throws rejects the conversion with what it threw. The report in
// camelCase (format, tracks, midiSize, uncompressedSize, compressedSize, seconds,
// keptCompressed, lengthCapped). A failure rejects with an Error whose message is the
// library's text, with code (SONTRA_*), kind (the library's name of the failure) and the
// report as far as it got. sontra.stop() stops every conversion under way or waiting (each
// rejects as the library's SONTRA_STOPPED). Nothing leaves the machine: the workers are
// made from this script's own text.
(function () {
  'use strict';
  const WORKER_SOURCE = __WORKER_SOURCE__;
  const VERSION = __VERSION__;
  // The library's failures, {name: {code, text}}, once a worker has loaded.
  let failureTable = null;
  // The one failure the page makes itself, for calls a stop ends (their worker ends before the
  // library can answer): the library's own of that name, its code and text from the table.
  const STOPPED = 'stopped';

  // A worker from a blob of the source: a page opened from disk may not start one from a file.
  class Channel {
    constructor() {
      this.url = URL.createObjectURL(new Blob([WORKER_SOURCE], { type: 'text/javascript' }));
      this.worker = new Worker(this.url);
      this.waiting = new Map();
      this.nextId = 1;
      this.worker.onmessage = (event) => {
        const m = event.data;
        if (m.failures) {
          failureTable = m.failures;
          return;
        }
        const w = this.waiting.get(m.id);
        if (!w) return;
        if ('progress' in m) {
          // What the caller's function throws is the caller's failure: the conversion's
          // answer is not waited for.
          try {
            if (w.progress) w.progress(m.progress);
          } catch (e) {
            this.waiting.delete(m.id);
            w.reject(e);
          }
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
    // Ends the worker: every call waiting rejects as the library's "stopped".
    stop() {
      this.worker.terminate();
      URL.revokeObjectURL(this.url);
      const f = (failureTable && failureTable[STOPPED]) || { code: undefined, text: STOPPED };
      for (const w of this.waiting.values()) {
        const e = new Error(f.text);
        e.code = f.code;
        e.kind = STOPPED;
        w.reject(e);
      }
      this.waiting.clear();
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

  // The input as the worker takes it: a copy of the bytes (handed over, not copied again), or a
  // Blob (a File), which the worker reads itself when its turn comes.
  function bytesOf(data) {
    if (data instanceof Blob) return data;
    if (data instanceof ArrayBuffer) return new Uint8Array(data.slice(0));
    if (ArrayBuffer.isView(data))
      return new Uint8Array(data.buffer.slice(data.byteOffset, data.byteOffset + data.byteLength));
    throw new TypeError('sontra: bytes expected (an ArrayBuffer, a typed array or a Blob)');
  }
  const handedOver = (bytes) => (bytes instanceof Blob ? [] : [bytes.buffer]);

  // A value as a refusal names it: 1.5, NaN, "mt32", a function.
  function describe(v) {
    if (typeof v === 'string') return JSON.stringify(v);
    if (typeof v === 'function') return 'a function';
    if (typeof v === 'symbol' || typeof v === 'bigint') return String(v) + (typeof v === 'bigint' ? 'n' : '');
    if (Array.isArray(v)) return 'an array';
    if (v && typeof v === 'object') return 'an object';
    return String(v);
  }

  // A player over an event file: seek(seconds); read(untilSeconds, max, {notes: false} to leave
  // note ons and offs out) gives the messages from where the player is up to that time as
  // {times, offsets, data, ended, damaged} (message i is data[offsets[i]..offsets[i+1]]; damaged:
  // null, or the library's text where a damaged file ends); events() all of them one by one;
  // notes() the song's notes and changes paired for drawing; close().
  class Player {
    constructor(p) {
      this.handle = p.handle;
      this.length = p.length;
      // The file's form, and its sizes in both (compressedSize 0 for a plain file).
      this.compressed = p.compressed;
      this.uncompressedSize = p.uncompressedSize;
      this.compressedSize = p.compressedSize;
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
      let bytes;
      try {
        bytes = bytesOf(midi);
      } catch (e) {
        return Promise.reject(e);
      }
      // The options go to the worker as they are, but for what cannot be sent (a function, an
      // object), which goes as its description and is refused there with the library's words.
      const sent = {};
      let invalid = null;
      if (options === null || typeof options !== 'object' || Array.isArray(options)) {
        invalid = `sontra: options must be an object, not ${describe(options)}`;
      } else {
        for (const [k, v] of Object.entries(options))
          sent[k] = v === undefined || ['string', 'number', 'boolean'].includes(typeof v) ? v
                                                                                          : { value: describe(v) };
      }
      if (progress !== null && progress !== undefined && typeof progress !== 'function') {
        invalid = `sontra: progress must be a function, not ${describe(progress)}`;
        progress = null;
      }
      return conversions().call('convert', { bytes, options: sent, invalid }, progress,
                                handedOver(bytes));
    },
    // What is wrong with a MIDI file or an event file, writing nothing: for a MIDI file what
    // its reading found (the report's warnings) and the musical check of the song it makes,
    // for an event file the musical check alone; [{kind, message, place, count, ...}].
    check(file) {
      let bytes;
      try {
        bytes = bytesOf(file);
      } catch (e) {
        return Promise.reject(e);
      }
      return conversions().call('check', { bytes }, null, handedOver(bytes));
    },
    async open(snt) {
      const bytes = bytesOf(snt);
      return new Player(await players().call('open', { bytes }, null, handedOver(bytes)));
    },
    // Stops every conversion under way or waiting; the next one starts the library anew.
    stop() {
      if (converter) converter.stop();
      converter = null;
    },
    // The library's own version, as its WebAssembly says.
    libraryVersion() {
      return conversions().call('version');
    },
  };
})();
