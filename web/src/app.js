// The page: files in, a row each, the roll and the player of the file shown. All of the work is
// window.sontra's; this is the page around it.
//
// Any number of files: the rows are plain objects first and drawn in slices of a frame's time,
// so that no task of the page's thread runs long whatever their number, and every count the
// status shows is kept as the files go (nothing is counted over all rows again).
(function () {
  'use strict';
  const $ = (id) => document.getElementById(id);
  const form = $('settings'), list = $('rows');

  // ---------------------------------------------------------------------------------------
  // The settings, by the library's names and words (snt convert's), remembered in this
  // browser; what the browser does not remember is the library's default.
  const SETTINGS = ['compliancy', 'compression', 'sysex', 'keep', 'earlier'];
  const STORE = 'sontra.settings';

  // One line of help under each setting, for the value chosen.
  const HELP = {
    compliancy: {
      none: 'None: every message keeps its status byte, a note on of velocity 0 is written as a ' +
            'note off, and of the controllers only modulation, volume, pan, expression, sustain ' +
            'and bank select (as 0) pass.',
      gm: 'GM: the controllers of None, bank select as 0; a channel\'s messages share one status ' +
          'byte where they can, and a note on of velocity 0 stays one.',
      gs: 'GS: what GM keeps, bank select as the file has it, and data entry (with its parameter ' +
          'numbers), portamento, sostenuto, soft pedal, reverb and chorus.',
      xg: 'XG: what GS keeps, and the sound controllers: harmonic content, release, attack, ' +
          'brightness (71 to 74) and variation (94).',
    },
    compression: {
      off: 'Off: the event file as it is, its records one after another.',
      on: 'On: the records packed by the byte-prediction coder; Keep says which form is written.',
    },
    keep: {
      smaller: 'Smaller: whichever form is smaller (the compressed one on a tie).',
      standard: 'Standard: the interactive programs\' rule: the compressed form, but the plain one ' +
                'where the compressed one is smaller than the MIDI file.',
      compressed: 'Compressed: always the compressed form.',
      uncompressed: 'Uncompressed: always the plain form (the compressed size is still shown).',
      off: 'Keep chooses between the two forms, and so counts only with compression on.',
    },
    sysex: {
      keep: 'Keep: system exclusive messages go into the event file as the MIDI file has them.',
      filter: 'Filter: system exclusive messages are left out (the answer Yes to "Filter System ' +
              'Exclusives ?").',
    },
  };
  HELP.earlier = { off: 'The earlier build converts to the same bytes; it only shows its progress ' +
                        'less often.' };
  HELP.earlier.on = HELP.earlier.off;

  // What the browser remembers is shown at once; the rest, once the library has told its
  // defaults (and what it remembers is kept only where the library has the word).
  async function loadSettings() {
    let saved = {};
    try {
      saved = JSON.parse(localStorage.getItem(STORE) || '{}') || {};
    } catch (e) {
      saved = {};
    }
    const show = (name, value) => {
      const field = form.elements[name];
      if (field.type === 'checkbox') field.checked = value === true || value === 'on';
      else field.value = value;
    };
    for (const name of SETTINGS) if (Object.hasOwn(saved, name)) show(name, saved[name]);
    settingsShown();
    const table = await sontra.options();
    for (const name of SETTINGS) {
      const { words, default: fallback } = table[name];
      const value = Object.hasOwn(saved, name) ? saved[name] : undefined;
      const known = typeof value === 'boolean' || words.includes(value);
      show(name, known ? value : fallback);
    }
    form.dataset.ready = 'true';
    settingsShown();
    madeNow();
  }
  function settings() {
    const s = {};
    for (const name of SETTINGS) {
      const field = form.elements[name];
      s[name] = field.type === 'checkbox' ? field.checked : field.value;
    }
    return s;
  }
  let current = settings(); // the form's, as it last changed
  // What makes a conversion's bytes: Keep counts only with compression on.
  const made = (s) => `${s.compliancy} ${s.compression} ${s.compression === 'on' ? s.keep : '-'} ` +
                      `${s.sysex} ${s.earlier ? 'earlier' : 'current'}`;
  const word = (name, value) => {
    const option = [...form.elements[name].options].find((o) => o.value === value);
    return option ? option.textContent : value;
  };
  const described = new Map();
  function describeSettings(s) {
    const key = made(s);
    if (!described.has(key)) described.set(key, describe(s));
    return described.get(key);
  }
  function describe(s) {
    return `compliancy ${word('compliancy', s.compliancy)}, compression ${s.compression}` +
           (s.compression === 'on' ? ` (keep ${s.keep})` : '') + `, sysex ${s.sysex}` +
           (s.earlier ? ', the earlier build' : '');
  }
  // The help lines and Keep's state follow the form.
  function settingsShown() {
    const s = (current = settings());
    form.elements.keep.disabled = s.compression !== 'on';
    for (const name of SETTINGS) {
      const value = name === 'earlier' ? (s.earlier ? 'on' : 'off')
                  : name === 'keep' && s.compression !== 'on' ? 'off' : s[name];
      $('help-' + name).textContent = (HELP[name] && HELP[name][value]) || '';
    }
  }
  form.addEventListener('change', () => {
    settingsShown();
    try {
      localStorage.setItem(STORE, JSON.stringify(settings()));
    } catch (e) {
      // a browser that keeps nothing: the settings last as long as the page
    }
    madeNow();
  });
  form.addEventListener('submit', (e) => e.preventDefault());
  const settingsLoaded = loadSettings();

  // Rows made under other settings than the form's are marked by one rule, so that a change of
  // the settings touches no row.
  const sheet = new CSSStyleSheet();
  document.adoptedStyleSheets = [...document.adoptedStyleSheets, sheet];
  function madeNow() {
    const now = made(current).replace(/["\\]/g, '\\$&');
    sheet.replaceSync(`.row[data-made]:not([data-made="${now}"]) .other { display: inline; }`);
    schedule();
  }

  // ---------------------------------------------------------------------------------------
  // Sizes and times as the report shows them.
  const bytes = new Intl.NumberFormat('en-US').format;
  function clock(seconds) {
    if (!isFinite(seconds)) return '';
    const m = Math.floor(seconds / 60), s = seconds - m * 60;
    return `${m}:${s.toFixed(1).padStart(4, '0')}`;
  }
  // A time as a screen reader says it: "1 minute 12.3 seconds".
  function spoken(seconds) {
    if (!isFinite(seconds)) seconds = 0;
    const m = Math.floor(seconds / 60), s = Math.round((seconds - m * 60) * 10) / 10;
    const sec = `${s} second${s === 1 ? '' : 's'}`;
    return m ? `${m} minute${m === 1 ? '' : 's'} ${sec}` : sec;
  }
  function baseName(name) {
    const dot = name.lastIndexOf('.');
    return dot > 0 ? name.slice(0, dot) : name;
  }

  // ---------------------------------------------------------------------------------------
  // Names for the files the page writes: nothing of a name can reach out of the zip's folder
  // or be refused by a file system. Control characters and the characters some file system
  // refuses ( / \ : * ? " < > | ) become "_", and so does a run of dots (".."); so do dots and
  // spaces at the start and before the extension; a name some systems keep for devices (CON,
  // NUL, COM1, ...) gets "_" before it; a long name is cut.
  const RESERVED = /^(con|prn|aux|nul|com[0-9¹²³]|lpt[0-9¹²³]|conin\$|conout\$)$/i;
  function safeName(name, ext = '.snt') {
    let base = name.toLowerCase().endsWith(ext) ? name.slice(0, -ext.length) : name;
    base = base.replace(/[\u0000-\u001f\u007f-\u009f/\\:*?"<>|]/g, '_').replace(/\.{2,}/g, '_')
      .replace(/^[. ]+/, (m) => '_'.repeat(m.length)).replace(/[. ]+$/, (m) => '_'.repeat(m.length));
    if (!base) base = '_';
    if (RESERVED.test(base.split('.')[0].trim())) base = '_' + base;
    // 255 bytes of UTF-8 at most with room for a "-N" after it: 60 characters are enough for
    // anyone to tell the files apart, and never more than 240 bytes.
    const chars = [...base];
    if (chars.length > 60) base = chars.slice(0, 60).join('');
    return base + ext;
  }
  // The names of the zip, in order: each one safe, none the same as another where case or the
  // form of its letters differ (file systems that ignore them would keep only one).
  function zipNames(names) {
    const used = new Set(), out = [];
    for (const n of names) {
      const safe = safeName(n), base = safe.slice(0, -4);
      let name = safe;
      for (let k = 2; used.has(name.normalize('NFC').toLowerCase()); ++k) name = `${base}-${k}.snt`;
      used.add(name.normalize('NFC').toLowerCase());
      out.push(name);
    }
    return out;
  }

  // ---------------------------------------------------------------------------------------
  // The rows, in the order the files came; counts kept as they change.
  let rows = [];
  let generation = 0; // Clear begins a new one; work of an older one is dropped
  let shown = null;
  const counts = { waiting: 0, converting: 0, converted: 0, opened: 0, failed: 0 };
  const madeCounts = new Map(); // made() -> how many converted rows it made

  const FIELDS = [['format', 'Format', true], ['tracks', 'Tracks', true], ['length', 'Length', true],
                  ['midi', 'MIDI size', true], ['uncompressed', 'Uncompressed', true],
                  ['compressed', 'Compressed', true], ['kept', 'Kept', false]];

  function bucket(row) {
    return row.state === 'done' ? (row.event ? 'opened' : 'converted') : row.state;
  }
  function setState(row, state) {
    --counts[bucket(row)];
    if (bucket(row) === 'converted') madeCounts.set(row.made, madeCounts.get(row.made) - 1);
    row.state = state;
    ++counts[bucket(row)];
    if (bucket(row) === 'converted') madeCounts.set(row.made, (madeCounts.get(row.made) || 0) + 1);
    changed(row);
  }

  // ---------------------------------------------------------------------------------------
  // Drawing: rows waiting to be built and rows changed, in slices of a frame. The rows stand in
  // groups of a hundred, each group laid out and painted only while it is on the screen: the
  // browser then weighs a hundredth of the rows each frame.
  let built = 0; // rows[0..built) have their element
  let group = null;
  const GROUP = 100;
  const dirty = new Set();
  let flushing = false;
  function schedule() {
    if (flushing) return;
    flushing = true;
    requestAnimationFrame(flush);
  }
  function changed(row) {
    dirty.add(row);
    schedule();
  }
  const SLICE = 8; // ms of a frame
  function flush() {
    flushing = false;
    const t0 = performance.now();
    if (built < rows.length) {
      while (built < rows.length && performance.now() - t0 < SLICE) {
        const row = rows[built++];
        build(row);
        if (row.index % GROUP === 0) {
          group = document.createElement('div');
          group.className = 'group';
          group.setAttribute('role', 'none');
          list.appendChild(group);
        }
        group.appendChild(row.el);
        dirty.delete(row);
      }
      $('results').setAttribute('aria-rowcount', String(rows.length + 1));
    }
    for (const row of dirty) {
      if (performance.now() - t0 > SLICE * 1.5) break;
      dirty.delete(row);
      if (row.el) draw(row);
    }
    updateActions();
    if (built < rows.length || dirty.size) schedule();
  }

  function build(row) {
    const el = document.createElement('div');
    el.className = 'row';
    el.setAttribute('role', 'row');
    el.setAttribute('aria-rowindex', String(row.index + 2));
    const name = document.createElement('span');
    name.setAttribute('role', 'rowheader');
    name.className = 'name';
    el.appendChild(name);
    row.cells = { name };
    for (const [key, label, num] of FIELDS) {
      const c = document.createElement('span');
      c.setAttribute('role', 'cell');
      c.className = key + (num ? ' num' : '');
      c.dataset.label = label;
      el.appendChild(c);
      row.cells[key] = c;
    }
    const out = document.createElement('span');
    out.setAttribute('role', 'cell');
    out.className = 'output';
    el.appendChild(out);
    row.cells.output = out;
    row.el = el;
    draw(row);
  }

  // A row as it stands: what is known of it and nothing else.
  function draw(row) {
    const c = row.cells, r = row.report, done = row.state === 'done';
    row.el.dataset.state = row.state;
    const warned = done && r && r.warnings ? r.warnings.length : 0;
    if (warned) row.el.dataset.warnings = String(warned);
    else delete row.el.dataset.warnings;
    if (row.event || !done) delete row.el.dataset.made;
    else row.el.dataset.made = row.made;
    c.name.textContent = row.name;
    row.el.title = row.event ? (done ? `${row.name}: an event file, opened as it is` : row.name)
                 : !row.settings || row.state === 'waiting' ? row.name
                 : `${row.name}: ${done ? 'converted' : row.state === 'failed' ? 'failed' : 'converting'} ` +
                   `with ${describeSettings(row.settings)}`;
    const v = {};
    if (r && done) {
      v.format = row.event ? 'event file' : String(r.format);
      v.tracks = row.event ? '' : String(r.tracks);
      v.length = clock(r.seconds);
      v.midi = row.event ? '' : bytes(r.midiSize);
      v.uncompressed = bytes(r.uncompressedSize);
      v.compressed = r.compressedSize ? bytes(r.compressedSize) : '';
      v.kept = r.keptCompressed ? 'compressed' : 'uncompressed';
    } else if (r && row.state === 'failed') {
      // What the library had read before it failed: the size, and the header if it got there
      // (before it, the format and the track count are 0; a format it refused is above 1).
      v.midi = bytes(r.midiSize);
      if (r.format || r.tracks) {
        v.format = String(r.format);
        v.tracks = String(r.tracks);
      }
    }
    for (const [key] of FIELDS) {
      const text = v[key] || '';
      if (c[key].textContent !== text) c[key].textContent = text;
    }
    drawOutput(row);
  }

  function drawOutput(row) {
    const c = row.cells.output;
    if (row.state === 'converting' && row.bar) {
      row.bar.value = row.progress;
      return;
    }
    c.textContent = '';
    row.bar = null;
    const state = (text) => {
      const s = document.createElement('span');
      s.className = 'state';
      s.textContent = text;
      c.appendChild(s);
    };
    if (row.state === 'waiting') {
      state('waiting');
    } else if (row.state === 'converting') {
      state('converting');
      const bar = document.createElement('progress');
      bar.max = 1;
      bar.value = row.progress;
      bar.setAttribute('aria-label', `Converting ${row.name}`);
      c.appendChild(bar);
      row.bar = bar;
    } else if (row.state === 'failed') {
      state('failed:');
      const reason = document.createElement('span');
      reason.className = 'reason';
      reason.textContent = row.reason;
      c.append(' ', reason);
    } else {
      state(row.event ? 'opened' : 'converted');
      const a = document.createElement('a');
      // The download's URL is made when the link is about to be used (a Blob and its URL cost
      // more than a small file's conversion): at a press of any button, a focus, a click.
      a.href = row.url || '#';
      a.download = safeName(row.sntName);
      const ready = () => (a.href = urlOf(row));
      for (const t of ['pointerdown', 'focus', 'click']) a.addEventListener(t, ready);
      a.textContent = row.sntName;
      const show = document.createElement('button');
      show.type = 'button';
      show.className = 'show';
      show.textContent = 'Show';
      show.setAttribute('aria-label', `Show ${row.sntName} on the roll`);
      show.addEventListener('click', () => showRow(row));
      c.append(a, ' ', show);
      if (!row.event) {
        const other = document.createElement('span');
        other.className = 'other';
        other.textContent = ' other settings';
        other.title = `Converted with ${describeSettings(row.settings)}`;
        c.appendChild(other);
      }
      drawFindings(row, c);
    }
  }

  // A converted row's warnings (what the reading of its MIDI file repaired or dropped), listed
  // on a click, and the check of its file: the warnings and the musical check of its song.
  function drawFindings(row, c) {
    const toggle = (label, which, title) => {
      const b = document.createElement('button');
      b.type = 'button';
      b.className = which;
      b.textContent = label;
      b.title = title;
      b.setAttribute('aria-expanded', String(row.open === which));
      b.addEventListener('click', () => {
        row.open = row.open === which ? null : which;
        if (which === 'check' && row.open && !row.findings) runCheck(row);
        changed(row);
      });
      c.append(' ', b);
    };
    const warnings = (row.report && row.report.warnings) || [];
    if (warnings.length)
      toggle(warnings.length === 1 ? '1 warning' : `${warnings.length} warnings`, 'warnings',
             'What the reading of the MIDI file repaired or dropped');
    toggle('Check', 'check', 'What is wrong with the file, the song checked as music too');
    const list = row.open === 'warnings' ? warnings : row.open === 'check' ? row.findings : null;
    if (!row.open) return;
    const ul = document.createElement('ul');
    ul.className = 'findings';
    const item = (text, kind) => {
      const li = document.createElement('li');
      li.textContent = text;
      if (kind) li.dataset.kind = kind;
      ul.appendChild(li);
    };
    if (!list) item('checking\u2026');
    else if (list.error) item(`could not check: ${list.error}`);
    else if (!list.length) item('nothing found');
    else for (const f of list)
      item(`${f.place ? f.place + ': ' : ''}${f.message}${f.count > 1 ? ` (${f.count} times)` : ''}`,
           f.kind);
    c.appendChild(ul);
  }

  async function runCheck(row) {
    const gen = row.gen;
    let found;
    try {
      found = await sontra.check(row.file);
    } catch (e) {
      found = { error: e.message };
    }
    if (gen !== generation) return;
    row.findings = found;
    changed(row);
  }

  // The status, the buttons and the offer to convert again.
  let statusShown = 0;
  function updateActions() {
    const ready = counts.converted + counts.opened, toGo = counts.waiting + counts.converting;
    $('zip').disabled = ready === 0 || zipping;
    $('clear').disabled = rows.length === 0;
    const parts = [];
    if (counts.converted) parts.push(`${counts.converted} converted`);
    if (counts.opened) parts.push(`${counts.opened} opened`);
    if (counts.failed) parts.push(`${counts.failed} failed`);
    const text = zipping ? zipping
      : toGo ? `Converting: ${toGo} of ${rows.length} to go` + (parts.length ? ` (${parts.join(', ')})` : '')
      : parts.join(', ');
    // While files convert the status (a live region) changes at most twice a second.
    const now = performance.now();
    if ($('status').textContent !== text && (!toGo || now - statusShown > 500)) {
      $('status').textContent = text;
      statusShown = now;
    } else if (toGo && $('status').textContent !== text) {
      schedule();
    }
    const stale = counts.converted - (madeCounts.get(made(current)) || 0);
    $('stale').hidden = stale === 0;
    if (stale) {
      $('stale-text').textContent = `${stale} ${stale === 1 ? 'file was' : 'files were'} converted ` +
                                    'with other settings than these.';
    }
  }

  // ---------------------------------------------------------------------------------------
  // The work: a few files handed over ahead, so that the worker never waits for the page; each
  // converted with the settings of the moment it is handed over.
  const queue = [];
  let head = 0, working = 0, holding = 0;
  // Handed over at most: this many files, and this many bytes unless it is one file alone.
  const AHEAD = 64, AHEAD_BYTES = 64 << 20;

  function addFiles(files) {
    for (const file of files) {
      const row = { index: rows.length, file, name: file.name, event: /\.snt$/i.test(file.name),
                    state: 'waiting', settings: null, made: null, report: null, out: null,
                    url: null, sntName: null, reason: '', kind: null, progress: 0, el: null,
                    gen: generation };
      ++counts.waiting;
      rows.push(row);
      queue.push(row);
    }
    schedule();
    pump();
  }

  function pump() {
    while (working < AHEAD && head < queue.length) {
      const row = queue[head];
      if (row.gen !== generation || row.state !== 'waiting') {
        ++head;
        continue;
      }
      if (working && holding + row.file.size > AHEAD_BYTES) break;
      ++head;
      ++working;
      holding += row.file.size;
      work(row).finally(() => {
        --working;
        holding -= row.file.size;
        pump();
      });
    }
    if (head === queue.length) {
      queue.length = 0;
      head = 0;
    }
  }

  function fail(row, reason, kind = null, report = null) {
    row.reason = reason;
    row.kind = kind;
    row.report = report;
    setState(row, 'failed');
  }

  // A MIDI file goes to the worker as it is (the worker reads it); an event file, by its name
  // or by its header's signature (found when the library finds no MIDI header), is opened.
  async function work(row) {
    const gen = row.gen;
    row.findings = row.open = null;
    if (row.event) return open(row);
    try {
      await settingsLoaded;
      const s = current;
      row.settings = s;
      row.made = made(s);
      const { bytes: out, report } = await sontra.convert(row.file, s, (f) => {
        if (gen !== generation) return;
        row.progress = f;
        if (row.state !== 'converting') setState(row, 'converting');
        else changed(row);
      });
      if (gen !== generation) return;
      row.out = out;
      row.sntName = baseName(row.name) + '.snt';
      row.report = report;
      setState(row, 'done');
      if (!shown) showRow(row);
    } catch (e) {
      if (gen !== generation) return;
      // (an event file is never a MIDI file: the library refused it for that)
      if (await isEventFile(row.file)) {
        row.event = true;
        row.settings = row.made = null;
        if (gen === generation) await open(row);
        return;
      }
      fail(row, e.message, e.kind || null, e.report || null);
    }
  }

  async function open(row) {
    const gen = row.gen;
    try {
      const buffer = await row.file.arrayBuffer();
      if (gen !== generation) return;
      const player = await sontra.open(buffer);
      await player.close();
      if (gen !== generation) return;
      row.out = new Uint8Array(buffer);
      row.sntName = row.name;
      row.report = { seconds: player.length, uncompressedSize: player.uncompressedSize,
                     compressedSize: player.compressedSize, keptCompressed: player.compressed };
      setState(row, 'done');
      if (!shown) showRow(row);
    } catch (e) {
      if (gen === generation) fail(row, e.message, e.kind || null);
    }
  }

  // The URL of a row's output, made once.
  function urlOf(row) {
    if (!row.url && row.out) row.url = URL.createObjectURL(new Blob([row.out], { type: 'application/octet-stream' }));
    return row.url;
  }

  // An event file by its header's signature.
  async function isEventFile(file) {
    try {
      const head = new Uint8Array(await file.slice(0, 32).arrayBuffer());
      return head.length === 32 && String.fromCharCode(...head.subarray(20)) === 'ZOLT STUDIOS';
    } catch (e) {
      return false;
    }
  }

  // Converts again, with the form's settings, every row made with others.
  $('reconvert').addEventListener('click', () => {
    const now = made(current);
    for (const row of rows) {
      if (row.state !== 'done' || row.event || row.made === now) continue;
      if (row.url) URL.revokeObjectURL(row.url);
      row.url = null;
      row.out = null;
      row.progress = 0;
      setState(row, 'waiting');
      queue.push(row);
    }
    pump();
  });

  $('files').addEventListener('change', (e) => {
    addFiles([...e.target.files]);
    e.target.value = '';
  });
  // The drop zone lights while files are dragged over the page: entering and leaving its
  // children counts, so that it does not flicker.
  const drop = $('drop');
  let dragDepth = 0;
  document.addEventListener('dragenter', (e) => {
    e.preventDefault();
    if (++dragDepth === 1) drop.classList.add('over');
  });
  document.addEventListener('dragover', (e) => e.preventDefault());
  document.addEventListener('dragleave', () => {
    if (--dragDepth <= 0) {
      dragDepth = 0;
      drop.classList.remove('over');
    }
  });
  // A sound font dropped is played with; the other files are converted.
  document.addEventListener('drop', (e) => {
    e.preventDefault();
    dragDepth = 0;
    drop.classList.remove('over');
    const files = e.dataTransfer ? [...e.dataTransfer.files] : [];
    const font = files.find(isFontFile), songs = files.filter((f) => !isFontFile(f));
    if (songs.length) addFiles(songs);
    if (font) addFont(font);
  });

  // ---------------------------------------------------------------------------------------
  // Download all: each output under a safe name of its own, and a manifest of what made each
  // (the settings, the input, the report); zipped a slice at a time, so that the page draws.
  let zipping = null, zipUrl = null, zipRun = 0;
  const nextTask = () => new Promise((resolve) => {
    const ch = new MessageChannel();
    ch.port1.onmessage = () => resolve();
    ch.port2.postMessage(0);
  });
  // A text that a spreadsheet would take for a formula (=, +, -, @, or a tab or return first)
  // is written with an apostrophe before it, which the spreadsheet shows as text.
  const csv = (v) => {
    const text = String(v);
    const safe = /^[=+\-@\t\r]/.test(text) ? "'" + text : text;
    return `"${safe.replace(/"/g, '""')}"`;
  };

  function manifest(ready, names) {
    const head = ['file', 'input', 'compliancy', 'compression', 'keep', 'sysex', 'earlier', 'format',
                  'tracks', 'seconds', 'midi_size', 'uncompressed_size', 'compressed_size', 'kept'];
    const lines = [head.join(',')];
    ready.forEach((r, i) => {
      const s = r.settings, p = r.report;
      lines.push([names[i], r.name, s ? s.compliancy : '', s ? s.compression : '',
                  s && s.compression === 'on' ? s.keep : '', s ? s.sysex : '',
                  s ? (s.earlier ? 'on' : 'off') : '', r.event ? '' : p.format, r.event ? '' : p.tracks,
                  p.seconds.toFixed(3), r.event ? '' : p.midiSize, p.uncompressedSize,
                  p.compressedSize || '', p.keptCompressed ? 'compressed' : 'uncompressed']
        .map(csv).join(','));
    });
    return new TextEncoder().encode(lines.join('\r\n') + '\r\n');
  }

  async function zipAll() {
    if (zipping) return;
    const run = ++zipRun, gen = generation;
    const ready = rows.filter((r) => r.state === 'done');
    const names = zipNames(ready.map((r) => r.sntName));
    const kinds = new Set(ready.filter((r) => !r.event).map((r) => r.made));
    zipping = 'Zipping...';
    updateActions();
    const parts = [];
    let failure = null, resolveEnd;
    const ended = new Promise((r) => (resolveEnd = r));
    const zip = new fflate.Zip((error, chunk, final) => {
      if (error) failure = error;
      else parts.push(chunk);
      if (error || final) resolveEnd();
    });
    const entries = ready.map((r, i) => [names[i], r.out]);
    entries.push(['manifest.csv', manifest(ready, names)]);
    const total = entries.reduce((n, [, b]) => n + b.length, 0) || 1;
    let done = 0, last = performance.now();
    const STEP = 1 << 16;
    for (const [name, data] of entries) {
      const f = new fflate.ZipDeflate(name, { level: 6 });
      zip.add(f);
      for (let at = 0; at < data.length || at === 0; at += STEP) {
        f.push(data.subarray(at, at + STEP), at + STEP >= data.length);
        if (performance.now() - last > SLICE) {
          zipping = `Zipping: ${Math.floor(done / total * 100)}%`;
          schedule();
          await nextTask();
          last = performance.now();
          if (run !== zipRun || gen !== generation) {
            zip.terminate();
            return;
          }
        }
        if (data.length === 0) break;
      }
      done += data.length;
    }
    zip.end();
    await ended;
    zipping = null;
    if (failure) {
      $('status').textContent = 'Zipping failed: ' + failure.message;
      updateActions();
      return;
    }
    if (zipUrl) URL.revokeObjectURL(zipUrl);
    const url = (zipUrl = URL.createObjectURL(new Blob(parts, { type: 'application/zip' })));
    const a = document.createElement('a');
    a.href = url;
    a.download = 'sontra.zip';
    document.body.appendChild(a);
    a.click();
    a.remove();
    // The download has its bytes long before a minute is out; then the zip goes.
    setTimeout(() => {
      URL.revokeObjectURL(url);
      if (zipUrl === url) zipUrl = null;
    }, 60000);
    statusShown = 0;
    updateActions();
    if (kinds.size > 1) {
      $('status').textContent += ` - the zip holds files converted with ${kinds.size} different ` +
                                 'settings: its manifest.csv says which made each';
    }
  }
  $('zip').addEventListener('click', zipAll);

  // ---------------------------------------------------------------------------------------
  // Clear: the rows, their work, their downloads, and the song shown and playing.
  $('clear').addEventListener('click', () => {
    ++generation;
    ++zipRun;
    zipping = null;
    if (counts.waiting + counts.converting) sontra.stop();
    for (const r of rows) if (r.url) URL.revokeObjectURL(r.url);
    if (zipUrl) URL.revokeObjectURL(zipUrl);
    zipUrl = null;
    rows = [];
    queue.length = 0;
    head = 0;
    built = 0;
    group = null;
    dirty.clear();
    for (const k in counts) counts[k] = 0;
    madeCounts.clear();
    list.textContent = '';
    $('results').setAttribute('aria-rowcount', '1');
    unshow();
    statusShown = 0;
    updateActions();
  });

  // ---------------------------------------------------------------------------------------
  // The roll and the player of the row shown.
  const roll = new SontraRoll($('roll'));
  let audio = null, playback = null, showing = 0;

  async function closePlayback() {
    const old = playback;
    playback = null;
    stopLoop();
    if (old) {
      old.pause();
      await old.player.close();
    }
  }

  function unshow() {
    ++showing;
    shown = null;
    closePlayback();
    roll.clear();
    $('shown').textContent = '';
    $('roll').setAttribute('aria-label', 'Piano roll: choose a file to show it');
    $('seek').max = '0';
    $('seek').value = '0';
    $('seek').disabled = true;
    $('play').disabled = true;
    updateTransport();
  }

  async function showRow(row) {
    const run = ++showing;
    shown = row;
    for (const el of list.querySelectorAll('.row.shown')) el.classList.remove('shown');
    if (row.el) row.el.classList.add('shown');
    $('shown').textContent = '- ' + row.sntName;
    await closePlayback();
    let player, song;
    try {
      player = await sontra.open(row.out);
      song = await player.notes();
    } catch (e) {
      if (run === showing) $('shown').textContent = `- ${row.sntName}: ${e.message}`;
      return;
    }
    if (run !== showing) return player.close();
    if (song.damaged) $('shown').textContent += ` (${song.damaged} after ${clock(song.last)})`;
    roll.setSong(song, row.name);
    $('roll').setAttribute('aria-label', `Piano roll of ${row.sntName}: ${song.notes.key.length} notes over ${clock(song.end)}`);
    audio = audio || new AudioContext();
    playback = new SontraPlayback(player, audio, fontChoice && fontChoice.synth);
    playback.builtin.volume = Number($('volume').value);
    playback.onend = () => {
      stopLoop();
      updateTransport();
    };
    $('seek').max = String(Math.max(song.end, player.length));
    $('seek').disabled = false;
    $('play').disabled = false;
    updateTransport();
  }

  function updateTransport() {
    const t = playback ? playback.position : 0;
    const playing = playback && playback.playing;
    $('play').textContent = playing ? 'Pause' : 'Play';
    $('play').setAttribute('aria-label', playing ? 'Pause' : 'Play');
    const end = Number($('seek').max);
    if (document.activeElement !== $('seek')) $('seek').value = String(t);
    const at = document.activeElement === $('seek') ? Number($('seek').value) : t;
    $('seek').setAttribute('aria-valuetext', `${spoken(at)} of ${spoken(end)}`);
    $('clock').textContent = `${clock(t)} / ${clock(end)}`;
    roll.setPlayhead(playback && (playing || t > 0) ? t : null);
  }

  // The animation loop runs only while a song plays.
  let loop = 0;
  function frame() {
    loop = 0;
    if (!playback || !playback.playing) return;
    updateTransport();
    loop = requestAnimationFrame(frame);
  }
  function startLoop() {
    if (!loop) loop = requestAnimationFrame(frame);
  }
  function stopLoop() {
    if (loop) cancelAnimationFrame(loop);
    loop = 0;
  }

  async function togglePlay() {
    if (!playback) return;
    const p = playback;
    if (p.playing) {
      p.pause();
      stopLoop();
    } else {
      await p.play();
      if (p === playback && p.playing) startLoop();
    }
    updateTransport();
  }

  // Seeks one at a time: while one is under way, the last one asked for waits its turn and any
  // before it are dropped.
  let seekWanted = null, seeking = false;
  async function seekTo(t) {
    seekWanted = t;
    if (seeking) return;
    seeking = true;
    try {
      while (seekWanted !== null && playback) {
        const p = playback, to = seekWanted;
        seekWanted = null;
        await p.seek(to);
        if (p === playback && p.playing) startLoop();
        updateTransport();
      }
    } finally {
      seeking = false;
      seekWanted = null;
    }
  }

  $('play').addEventListener('click', togglePlay);
  $('seek').addEventListener('input', () => {
    $('seek').setAttribute('aria-valuetext',
                           `${spoken(Number($('seek').value))} of ${spoken(Number($('seek').max))}`);
    if (playback) seekTo(Number($('seek').value));
  });
  $('volume').addEventListener('input', () => {
    const v = Number($('volume').value);
    if (playback) playback.builtin.volume = v;
    if (fontChoice && fontChoice.synth) fontChoice.synth.volume = v;
  });
  roll.onseek = (t) => seekTo(t);
  $('zoom-in').addEventListener('click', () => roll.zoom(0.5));
  $('zoom-out').addEventListener('click', () => roll.zoom(2));
  $('zoom-all').addEventListener('click', () => roll.zoom(Infinity));
  $('scroll').addEventListener('input', () => roll.scrollTo(Number($('scroll').value) / 1000));
  roll.onview = (fraction) => ($('scroll').value = String(Math.round(fraction * 1000)));
  document.addEventListener('keydown', (e) => {
    const t = e.target;
    const typing = t.closest && t.closest('input, select, button, textarea, a');
    if (e.key === ' ' && !typing && playback) {
      e.preventDefault();
      togglePlay();
    }
  });
  updateTransport();
  madeNow();

  // ---------------------------------------------------------------------------------------
  // The sound: the built-in synth (the default), or a SoundFont played by FluidSynth, whose
  // player (soundfont.js, FluidSynth's WebAssembly inside it) is added to the page when a sound
  // font is first asked for. A sound font chosen or dropped becomes a choice of the Sound list
  // while the page lasts; the site may offer one of its own (scripts/web.sh --gm-soundfont),
  // read only when chosen. One sound font at a time is in the synthesizer.
  const OFFERED = __OFFERED_FONT__;
  const sound = $('sound');
  const fonts = []; // {name, size, value, bytes, read, synth}
  let fontChoice = null; // the font playing, or null for the built-in synth
  let soundRun = 0, fontsAdded = 0;
  const scripts = new Map();
  const megabytes = (n) => `${(n / 1e6).toFixed(1)} MB`;
  const isFontFile = (f) => /\.sf[23]$/i.test(f.name);

  // A script of the site's own, once (a script is what this page may load of its site).
  function loadScript(src) {
    if (!scripts.has(src)) {
      scripts.set(src, new Promise((resolve, reject) => {
        const el = document.createElement('script');
        el.src = src;
        el.onload = resolve;
        el.onerror = () => {
          scripts.delete(src);
          el.remove();
          reject(new Error(`${src} could not be loaded from the page's folder`));
        };
        document.head.appendChild(el);
      }));
    }
    return scripts.get(src);
  }

  function soundStatus(text, bad = false) {
    $('sound-status').textContent = text;
    $('sound-status').classList.toggle('bad', bad);
  }

  function option(font) {
    const o = document.createElement('option');
    o.value = font.value;
    o.textContent = font.label;
    sound.appendChild(o);
  }

  if (OFFERED) {
    const font = { name: OFFERED.name, size: OFFERED.size, value: 'offered', bytes: null, synth: null,
                   label: `${OFFERED.name} (General MIDI, ${megabytes(OFFERED.size)}, beside this page)` };
    font.read = async () => {
      await loadScript(OFFERED.file);
      const file = window.sontraFontFile;
      delete window.sontraFontFile;
      scripts.delete(OFFERED.file);
      if (Uint8Array.fromBase64) return Uint8Array.fromBase64(file.base64).buffer;
      const text = atob(file.base64), bytes = new Uint8Array(text.length);
      for (let i = 0; i < text.length; ++i) bytes[i] = text.charCodeAt(i);
      return bytes.buffer;
    };
    fonts.push(font);
    option(font);
  }

  // A sound font from the user's machine: chosen at once.
  function addFont(file) {
    let font = fonts.find((f) => f.file && f.name === file.name && f.size === file.size &&
                                 f.file.lastModified === file.lastModified);
    if (!font) {
      font = { name: file.name, size: file.size, file, value: `file-${++fontsAdded}`, bytes: null,
               synth: null, label: `${file.name} (${megabytes(file.size)})` };
      font.read = () => file.arrayBuffer();
      fonts.push(font);
      option(font);
    }
    return useFont(font);
  }

  // Plays through a sound font from where the song is; on a failure, through what played before.
  async function useFont(font) {
    const run = ++soundRun;
    sound.value = font.value;
    try {
      soundStatus('Loading the synthesizer (FluidSynth)...');
      await loadScript('soundfont.js');
      if (run !== soundRun) return;
      const why = SontraFontSynth.unavailable();
      if (why) throw new Error(why);
      if (!font.bytes) {
        soundStatus(`Reading ${font.name}...`);
        const bytes = await font.read();
        const why = SontraFontSynth.refusal(bytes);
        if (why) throw new Error(why);
        font.bytes = bytes;
      }
      audio = audio || new AudioContext();
      if (!font.synth) {
        soundStatus(`Loading ${font.name} into the synthesizer...`);
        const synth = await SontraFontSynth.create(audio, font.bytes);
        synth.volume = Number($('volume').value);
        // One sound font in the synthesizer at a time: the one before leaves it.
        for (const f of fonts) {
          if (f.synth) f.synth.close();
          f.synth = null;
        }
        font.synth = synth;
      }
      if (run !== soundRun) return;
      fontChoice = font;
      if (playback) await playback.useSynth(font.synth);
      soundStatus(`${font.name}: the song plays through FluidSynth with this sound font.`);
    } catch (e) {
      if (run !== soundRun) return;
      if (font.file) {
        // A file that does not play leaves the list.
        fonts.splice(fonts.indexOf(font), 1);
        sound.querySelector(`option[value="${font.value}"]`).remove();
      }
      sound.value = fontChoice ? fontChoice.value : 'builtin';
      soundStatus(`${font.name}: ${e.message}. ` +
                  (fontChoice ? `${fontChoice.name} plays on.` : 'The built-in synth plays.'), true);
    }
  }

  async function useBuiltin() {
    ++soundRun;
    fontChoice = null;
    sound.value = 'builtin';
    if (playback) await playback.useSynth(null);
    soundStatus("The page's own synth: a timbre for each family of instruments.");
  }

  sound.addEventListener('change', () => {
    const font = fonts.find((f) => f.value === sound.value);
    if (font) useFont(font);
    else useBuiltin();
  });
  $('soundfont').addEventListener('change', (e) => {
    if (e.target.files.length) addFont(e.target.files[0]);
    e.target.value = '';
  });

  // For tests and other scripts: the page's parts.
  window.sontraPage = {
    roll, addFiles, counts, zipNames, safeName, seekTo, urlOf, addFont, useFont, useBuiltin,
    get rows() { return rows; },
    get playback() { return playback; },
    get shown() { return shown; },
    get looping() { return loop !== 0; },
    get font() { return fontChoice; },
    get fonts() { return fonts; },
  };
})();
