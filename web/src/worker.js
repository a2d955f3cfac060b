// The worker: the library in WebAssembly (createSontraModule, from the script before this one)
// behind messages. Each message {id, op, ...} gets one answer {id, ok, value} or {id, ok: false,
// error}; a conversion also sends {id, progress} as it goes. The work runs one message at a
// time, so that the page's own thread never waits for it.
'use strict';

let mod = null; // the module; made anew after a fault inside it (the old one is unusable)
const players = new Map(); // handle -> {player, input, pending}
let nextHandle = 1;
let progressFn = 0, progressId = 0, progressSent = 0;
// The library hands a conversion's diagnostics (and a check's findings) to diagnosticFn, which
// gathers them here, read out of the library's struct during the call.
let diagnosticFn = 0, gathered = [];
// The library's codes by their names, and its names and texts by their codes, learnt once it
// has loaded (a module that has failed cannot be asked).
const CODE = {}, NAME = {}, TEXT = {};

// The report's fields by the C API's names, with how each is read; where each lies, and the
// structs' sizes, the library says (sontra_layout), as it was built.
const REPORT_FIELDS = [['format', 'int'], ['tracks', 'int'], ['midi_size', 'u64'],
                       ['uncompressed_size', 'u64'], ['compressed_size', 'u64'],
                       ['seconds', 'double'], ['kept_compressed', 'bool'],
                       ['length_capped', 'bool']];
const MESSAGE_FIELDS = ['seconds', 'offset', 'size'];
const OPTION_FIELDS = ['compliancy', 'compression', 'sysex', 'keep', 'earlier', 'threads'];
const DIAGNOSTIC_FIELDS = ['kind', 'text', 'place', 'track', 'offset', 'tick', 'count', 'channel',
                           'key', 'seconds'];
let layout = null;

async function load() {
  if (mod) return mod;
  mod = await createSontraModule();
  // The progress goes to the page at most every 25 ms: a small file's conversion is over
  // before its first, and a message costs the page more than such a file.
  progressFn = mod.addFunction((user, fraction) => {
    const now = performance.now();
    if (now - progressSent >= 25) {
      progressSent = now;
      postMessage({ id: progressId, progress: fraction });
    }
    return 0;
  }, 'iid');
  diagnosticFn = mod.addFunction((user, d) => { gathered.push(readDiagnostic(d)); }, 'vii');
  layout = readLayout();
  const failures = {};
  for (let code = 0, n; (n = name(code)) !== 'unknown'; ++code) {
    CODE[n] = code;
    NAME[code] = n;
    TEXT[code] = text(code);
    failures[n] = { code, text: TEXT[code] };
  }
  // The page's side learns them too, for what it says itself (a conversion it stopped).
  postMessage({ failures });
  return mod;
}

// Text handed to the library: each in its memory, NUL-terminated, for the call only.
function newText(t) {
  const bytes = new TextEncoder().encode(t);
  const p = mod._malloc(bytes.length + 1);
  if (!p) throw failure(CODE.no_memory);
  mod.HEAPU8.set(bytes, p);
  mod.HEAPU8[p + bytes.length] = 0;
  return p;
}
function withText(texts, f) {
  const ps = texts.map((t) => (t === null ? 0 : newText(t)));
  try {
    return f(...ps);
  } finally {
    ps.forEach((p) => p && mod._free(p));
  }
}
const str = (p) => (p ? mod.UTF8ToString(p) : null);

function readLayout() {
  const at = (type, field) => withText([type, field], (t, f) => mod._sontra_layout(t, f));
  const NONE = 0xFFFFFFFF; // (size_t)-1 in wasm32
  const struct = (type, fields) => {
    const l = { size: at(type, null), at: {} };
    for (const f of fields) {
      l.at[f] = at(type, f);
      if (l.at[f] === NONE || l.size === NONE) throw new Error(`the library has no ${type}.${f}`);
    }
    return l;
  };
  return { options: struct('sontra_options', [...OPTION_FIELDS, 'diagnostics']),
           report: struct('sontra_report', REPORT_FIELDS.map(([f]) => f)),
           message: struct('sontra_message', MESSAGE_FIELDS),
           diagnostic: struct('sontra_diagnostic', DIAGNOSTIC_FIELDS) };
}

function text(code) {
  return mod.UTF8ToString(mod._sontra_error_text(code));
}
function name(code) {
  return mod.UTF8ToString(mod._sontra_error_name(code));
}

function copyIn(bytes) {
  const p = mod._malloc(Math.max(bytes.length, 1));
  if (!p) throw failure(CODE.no_memory);
  mod.HEAPU8.set(bytes, p);
  return p;
}

function fault(message, code) {
  const e = new Error(message);
  e.code = code;
  return e;
}
// A failure of the library's, by its code.
function failure(code) {
  const e = fault(text(code), code);
  e.kind = name(code);
  return e;
}

const camel = (n) => n.replace(/_(.)/g, (m, c) => c.toUpperCase());

// One diagnostic as the library hands it over: {kind, message, place, track, offset, tick,
// count}, and for the musical check's {channel, key, seconds} too (none: absent).
function readDiagnostic(p) {
  const view = new DataView(mod.HEAPU8.buffer);
  const at = (f) => p + layout.diagnostic.at[f];
  const d = { kind: str(view.getUint32(at('kind'), true)),
              message: str(view.getUint32(at('text'), true)),
              place: str(view.getUint32(at('place'), true)),
              track: view.getInt32(at('track'), true),
              offset: Number(view.getBigInt64(at('offset'), true)),
              tick: Number(view.getBigInt64(at('tick'), true)),
              count: Number(view.getBigUint64(at('count'), true)) };
  const channel = view.getInt32(at('channel'), true), key = view.getInt32(at('key'), true);
  const seconds = view.getFloat64(at('seconds'), true);
  if (channel > 0) d.channel = channel;
  if (key >= 0) d.key = key;
  if (seconds >= 0) d.seconds = seconds;
  return d;
}

function readReport(p) {
  const view = new DataView(mod.HEAPU8.buffer);
  const r = {};
  for (const [field, type] of REPORT_FIELDS) {
    const at = p + layout.report.at[field];
    r[camel(field)] = type === 'int' ? view.getInt32(at, true)
                    : type === 'u64' ? Number(view.getBigUint64(at, true))
                    : type === 'double' ? view.getFloat64(at, true)
                    : view.getInt32(at, true) !== 0;
  }
  return r;
}

// A value as a refusal names it: 1.5, NaN, "mt32" (what could not be sent came described).
const describe = (v) => (typeof v === 'string' ? JSON.stringify(v)
                       : v && typeof v === 'object' ? v.value : String(v));

// The options for a conversion: the library's defaults, then each one given by its name, as
// a word of the library's or a number ("gs" or 2); anything else is refused, as the library
// refuses it, in the library's words for the option's values.
function setOptions(o, options) {
  for (const [key, value] of Object.entries(options)) {
    if (value === undefined) continue;
    // Only a word, a number or a boolean can be one; the library takes the rest as text.
    const word = typeof value === 'boolean' ? (value ? 'on' : 'off')
               : typeof value === 'object' ? null : String(value);
    const code = word === null ? CODE.invalid_argument
      : withText([key, word], (k, w) => mod._sontra_options_set_sized(o, layout.options.size, k, w));
    if (code !== 0) {
      const values = withText([key], (k) => str(mod._sontra_option_values(k)));
      const e = failure(code);
      e.message = values === null ? `sontra: no option ${JSON.stringify(key)}`
                                  : `sontra: ${key} must be ${values}, not ${describe(value)}`;
      throw e;
    }
  }
  // One thread: WebAssembly here has no others.
  withText(['threads', '1'], (k, w) => mod._sontra_options_set_sized(o, layout.options.size, k, w));
}

// Every option with its words and its default, as the library has them.
function optionTable() {
  const o = mod._malloc(layout.options.size);
  try {
    mod._sontra_options_init_sized(o, layout.options.size);
    const view = new DataView(mod.HEAPU8.buffer);
    const table = {};
    for (const key of OPTION_FIELDS) {
      const words = [];
      for (let w; (w = withText([key], (k) => str(mod._sontra_option_word(k, words.length))));)
        words.push(w);
      const number = view.getInt32(o + layout.options.at[key], true);
      table[key] = { words, values: withText([key], (k) => str(mod._sontra_option_values(k))),
                     default: number < words.length ? words[number] : number };
    }
    return table;
  } finally {
    mod._free(o);
  }
}

function convert(id, bytes, options, invalid) {
  if (invalid) {
    const e = failure(CODE.invalid_argument);
    e.message = invalid;
    throw e;
  }
  const o = mod._malloc(layout.options.size + layout.report.size + 8);
  const report = o + layout.options.size, outs = report + layout.report.size;
  let input = 0;
  try {
    mod._sontra_options_init_sized(o, layout.options.size);
    setOptions(o, options);
    new DataView(mod.HEAPU8.buffer).setUint32(o + layout.options.at.diagnostics, diagnosticFn, true);
    input = copyIn(bytes);
    progressId = id;
    progressSent = performance.now();
    gathered = [];
    const code = mod._sontra_convert_sized(input, bytes.length, o, layout.options.size, outs,
                                           outs + 4, report, layout.report.size, progressFn, 0);
    const r = readReport(report);
    r.warnings = gathered;
    gathered = [];
    if (code !== 0) {
      const e = failure(code);
      e.report = r;
      throw e;
    }
    const [out, size] = new Uint32Array(mod.HEAPU8.buffer, outs, 2);
    const result = mod.HEAPU8.slice(out, out + size);
    mod._sontra_free(out);
    return { bytes: result, report: r };
  } finally {
    if (input) mod._free(input);
    mod._free(o);
  }
}

// What is wrong with a MIDI file or an event file (the library's check): its findings, in
// order; a failure when it could not be checked.
function check(bytes) {
  const input = copyIn(bytes);
  try {
    gathered = [];
    const code = mod._sontra_check_sized(input, bytes.length, 0, 0, diagnosticFn, 0, 0);
    const found = gathered;
    gathered = [];
    if (code !== 0) throw failure(code);
    return found;
  } finally {
    mod._free(input);
  }
}

function open(bytes) {
  const input = copyIn(bytes);
  const err = mod._malloc(4);
  const p = mod._sontra_player_open(input, bytes.length, err);
  const code = mod.HEAP32[err >> 2];
  mod._free(err);
  if (!p) {
    mod._free(input);
    throw failure(code);
  }
  const handle = nextHandle++;
  // Room for one message's time, its bytes' address and its size.
  const scratch = mod._malloc(16);
  players.set(handle, { player: p, input, scratch, pending: null });
  const compressed = mod._sontra_player_compressed(p) === 1;
  return { handle, length: mod._sontra_player_length(p), compressed,
           // (a 64-bit result comes to JavaScript as its low 32 bits: sizes below 4 GiB, as
           // any the page can hold)
           uncompressedSize: mod._sontra_player_uncompressed_size(p) >>> 0,
           compressedSize: compressed ? bytes.length : 0 };
}

function player(handle) {
  const h = players.get(handle);
  if (!h) throw failure(CODE.invalid_argument);
  return h;
}

// The next message of a player as [seconds, Uint8Array], or null at the end.
function next(h) {
  if (h.pending) {
    const m = h.pending;
    h.pending = null;
    return m;
  }
  const s = h.scratch;
  const r = mod._sontra_player_next(h.player, s, s + 8, s + 12);
  if (r === 0) return null;
  if (r < 0) throw failure(-r);
  const seconds = mod.HEAPF64[s >> 3];
  const at = mod.HEAPU32[(s + 8) >> 2], size = mod.HEAPU32[(s + 12) >> 2];
  return [seconds, mod.HEAPU8.subarray(at, at + size)];
}

// Growing typed arrays.
class Column {
  constructor(Type) {
    this.Type = Type;
    this.a = new Type(1024);
    this.n = 0;
  }
  push(v) {
    if (this.n === this.a.length) {
      const b = new this.Type(this.a.length * 2);
      b.set(this.a);
      this.a = b;
    }
    this.a[this.n++] = v;
  }
  pushAll(src) {
    while (this.n + src.length > this.a.length) {
      const b = new this.Type(this.a.length * 2);
      b.set(this.a.subarray(0, this.n));
      this.a = b;
    }
    this.a.set(src, this.n);
    this.n += src.length;
  }
  done() {
    return this.a.slice(0, this.n);
  }
}

// The next message, or null at the end; where the file is damaged, the end, with h.damaged set
// to the library's words.
function nextIntact(h) {
  try {
    return next(h);
  } catch (e) {
    if (e.code === undefined) throw e;
    h.damaged = e.message;
    return null;
  }
}

// The messages up to `until` seconds (at most max of them; with notes false, note ons and offs
// left out): their times, where each one's bytes begin in data (one offset more at the end),
// whether the song has ended, and whether it ended at damage (its text).
function read(h, until, max, notes = true) {
  const times = new Column(Float64Array), offsets = new Column(Uint32Array);
  const data = new Column(Uint8Array);
  let ended = false;
  for (let count = 0; count < max;) {
    const m = nextIntact(h);
    if (!m) {
      ended = true;
      break;
    }
    if (m[0] > until) {
      h.pending = [m[0], m[1].slice()];
      break;
    }
    const kind = m[1][0] & 0xF0;
    if (!notes && (kind === 0x80 || kind === 0x90)) continue;
    times.push(m[0]);
    offsets.push(data.n);
    data.pushAll(m[1]);
    ++count;
  }
  offsets.push(data.n);
  return { times: times.done(), offsets: offsets.done(), data: data.done(), ended,
           damaged: ended ? h.damaged || null : null };
}

// Every note of the song, paired as the roll needs them: a note on with velocity 0 is a note off;
// a second note on of a sounding key ends the first there; the all-notes-off controllers (120,
// 123 to 127) end every note of their channel; a note still on at the end lasts to the end.
// Program and control changes come as changes. Times in seconds; last is the time of the last
// message, damaged null or the library's text where a damaged file ends.
function notes(h) {
  const length = mod._sontra_player_length(h.player);
  mod._sontra_player_seek(h.player, 0);
  h.pending = null;
  h.damaged = null;
  const start = new Float64Array(16 * 128), velocity = new Uint8Array(16 * 128);
  const n = { start: new Column(Float64Array), end: new Column(Float64Array),
              key: new Column(Uint8Array), channel: new Column(Uint8Array),
              velocity: new Column(Uint8Array) };
  const c = { time: new Column(Float64Array), channel: new Column(Uint8Array),
              program: new Column(Uint8Array) };
  let last = 0;
  const end = (ch, key, t) => {
    const i = ch * 128 + key, v = velocity[i];
    if (v === 0) return;
    velocity[i] = 0;
    n.start.push(start[i]);
    n.end.push(Math.max(t, start[i]));
    n.key.push(key);
    n.channel.push(ch);
    n.velocity.push(v);
  };
  for (let m; (m = nextIntact(h));) {
    const [t, b] = m;
    last = t;
    if (b.length < 2 || b[0] < 0x80 || b[0] >= 0xF0) continue;
    const ch = b[0] & 15, kind = b[0] & 0xF0;
    if (kind === 0x90 && b.length >= 3 && b[2] > 0) {
      end(ch, b[1], t);
      start[ch * 128 + b[1]] = t;
      velocity[ch * 128 + b[1]] = b[2];
    } else if ((kind === 0x90 || kind === 0x80) && b.length >= 3) {
      end(ch, b[1], t);
    } else if (kind === 0xB0 && b.length >= 3) {
      if (b[1] === 120 || b[1] >= 123) for (let k = 0; k < 128; ++k) end(ch, k, t);
      c.time.push(t);
      c.channel.push(ch);
      c.program.push(0);
    } else if (kind === 0xC0) {
      c.time.push(t);
      c.channel.push(ch);
      c.program.push(1);
    }
  }
  // A full length field (999999 units) only says that the song is longer.
  const songEnd = length * 1024 >= 999999 ? last : Math.max(last, length);
  for (let ch = 0; ch < 16; ++ch) for (let k = 0; k < 128; ++k) end(ch, k, songEnd);
  mod._sontra_player_seek(h.player, 0);
  const out = { end: songEnd, last, length, notes: {}, changes: {}, damaged: h.damaged };
  for (const k in n) out.notes[k] = n[k].done();
  for (const k in c) out.changes[k] = c[k].done();
  return out;
}

function transfers(value) {
  const list = [];
  const walk = (v) => {
    if (ArrayBuffer.isView(v)) list.push(v.buffer);
    else if (v && typeof v === 'object') Object.values(v).forEach(walk);
  };
  walk(value);
  return list;
}

const ops = {
  version: () => mod.UTF8ToString(mod._sontra_version()),
  options: () => optionTable(),
  convert: (m) => convert(m.id, m.bytes, m.options || {}, m.invalid),
  check: (m) => check(m.bytes),
  open: (m) => open(m.bytes),
  seek: (m) => {
    const h = player(m.handle);
    h.pending = null;
    h.damaged = null;
    const code = mod._sontra_player_seek(h.player, m.seconds);
    if (code !== 0) throw failure(code);
    return true;
  },
  read: (m) => read(player(m.handle), m.until ?? Infinity, m.max ?? Infinity, m.notes ?? true),
  notes: (m) => notes(player(m.handle)),
  close: (m) => {
    const h = players.get(m.handle);
    if (h) {
      mod._sontra_player_close(h.player);
      mod._free(h.input);
      mod._free(h.scratch);
      players.delete(m.handle);
    }
    return true;
  },
};

// Messages are taken in order, each once the one before is answered. A Blob (a File) is read
// as its message comes, while those before it are worked on; a Blob that cannot be read is the
// library's cannot_read.
let queue = Promise.resolve();
onmessage = (event) => {
  const m = event.data;
  const read = m.bytes instanceof Blob && !m.invalid
    ? m.bytes.arrayBuffer().then((b) => new Uint8Array(b), () => null) : null;
  queue = queue.then(async () => {
    try {
      await load();
      if (read && !(m.bytes = await read)) throw failure(CODE.cannot_read);
      if (!Object.hasOwn(ops, m.op)) {
        const e = failure(CODE.invalid_argument);
        e.message = 'unknown request ' + m.op;
        throw e;
      }
      const value = ops[m.op](m);
      postMessage({ id: m.id, ok: true, value }, transfers(value));
    } catch (e) {
      let error = { message: e.message, code: e.code ?? 0, kind: e.kind, report: e.report };
      if (e.code === undefined) {
        // A fault inside the module (memory ran out where nothing could catch it): the module is
        // made anew for the next message, and its players are gone. Its codes stay known.
        mod = null;
        players.clear();
        const memory = /memory|alloc|Aborted/i.test(String(e.message));
        const code = CODE.no_memory;
        error = memory ? { message: TEXT[code], code, kind: NAME[code] }
                       : { message: 'the library failed: ' + e.message, code: -1, kind: 'failed' };
      }
      postMessage({ id: m.id, ok: false, error });
    }
  });
};
