// The page: files in, a row each, the roll and the player of the file shown. All of the work is
// window.sontra's; this is the page around it.
(function () {
  'use strict';
  const $ = (id) => document.getElementById(id);
  const form = $('settings'), body = document.querySelector('#results tbody');
  const status = (text) => ($('status').textContent = text);

  // The settings, by the library's names and words (snt convert's), remembered in this
  // browser; what the browser does not remember is the library's default.
  const SETTINGS = ['compliancy', 'compression', 'sysex', 'keep', 'earlier'];
  const STORE = 'sontra.settings';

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
    for (const name of SETTINGS) if (name in saved) show(name, saved[name]);
    const table = await sontra.options();
    for (const name of SETTINGS) {
      const { words, default: fallback } = table[name];
      const known = typeof saved[name] === 'boolean' || words.includes(saved[name]);
      show(name, known ? saved[name] : fallback);
    }
    form.dataset.ready = 'true';
  }
  function settings() {
    const s = {};
    for (const name of SETTINGS) {
      const field = form.elements[name];
      s[name] = field.type === 'checkbox' ? field.checked : field.value;
    }
    return s;
  }
  form.addEventListener('change', () => {
    try {
      localStorage.setItem(STORE, JSON.stringify(settings()));
    } catch (e) {
      // a browser that keeps nothing: the settings last as long as the page
    }
  });
  form.addEventListener('submit', (e) => e.preventDefault());
  const settingsLoaded = loadSettings();

  // Sizes and times as the report shows them.
  const bytes = (n) => n.toLocaleString('en-US');
  function clock(seconds) {
    if (!isFinite(seconds)) return '';
    const m = Math.floor(seconds / 60), s = seconds - m * 60;
    return `${m}:${s.toFixed(1).padStart(4, '0')}`;
  }

  // The rows, in the order the files came.
  const rows = [];
  let shown = null;

  function cell(tr, text, cls) {
    const td = document.createElement('td');
    td.textContent = text;
    if (cls) td.className = cls;
    tr.appendChild(td);
    return td;
  }
  function baseName(name) {
    const dot = name.lastIndexOf('.');
    return dot > 0 ? name.slice(0, dot) : name;
  }

  function addRow(file) {
    const tr = document.createElement('tr');
    const row = { file, tr, name: file.name, out: null, url: null, cells: {} };
    const th = document.createElement('th');
    th.scope = 'row';
    th.textContent = file.name;
    tr.appendChild(th);
    for (const k of ['format', 'tracks', 'length', 'midi', 'uncompressed', 'compressed', 'kept'])
      row.cells[k] = cell(tr, '', k === 'kept' ? '' : 'num');
    row.cells.output = cell(tr, 'waiting', 'output');
    body.appendChild(tr);
    rows.push(row);
    $('clear').disabled = false;
    return row;
  }

  function fill(row, r) {
    const c = row.cells;
    c.format.textContent = r.format;
    c.tracks.textContent = r.tracks;
    c.length.textContent = r.seconds || r.uncompressedSize ? clock(r.seconds) : '';
    c.midi.textContent = bytes(r.midiSize);
    c.uncompressed.textContent = r.uncompressedSize ? bytes(r.uncompressedSize) : '';
    c.compressed.textContent = r.compressedSize ? bytes(r.compressedSize) : '';
  }

  function outputCell(row, sntName) {
    const c = row.cells.output;
    c.textContent = '';
    const a = document.createElement('a');
    a.href = row.url;
    a.download = sntName;
    a.textContent = sntName;
    const show = document.createElement('button');
    show.type = 'button';
    show.textContent = 'Show';
    show.setAttribute('aria-label', `Show ${sntName} on the roll`);
    show.addEventListener('click', () => showRow(row));
    c.append(a, ' ', show);
  }

  async function convertRow(row, buffer) {
    const c = row.cells.output;
    c.textContent = '';
    const bar = document.createElement('progress');
    bar.max = 1;
    bar.value = 0;
    bar.setAttribute('aria-label', `Converting ${row.name}`);
    c.appendChild(bar);
    row.tr.classList.add('busy');
    await settingsLoaded;
    const s = settings();
    try {
      const { bytes: out, report } = await sontra.convert(buffer, s, (f) => {
        bar.value = f;
      });
      row.out = out;
      row.sntName = baseName(row.name) + '.snt';
      row.url = URL.createObjectURL(new Blob([out], { type: 'application/octet-stream' }));
      fill(row, report);
      row.cells.kept.textContent = report.keptCompressed ? 'compressed' : 'uncompressed';
      outputCell(row, row.sntName);
      row.tr.classList.add('done');
      if (!shown) showRow(row);
    } catch (e) {
      if (e.report) fill(row, e.report);
      c.textContent = e.message;
      row.tr.classList.add('failed');
    } finally {
      row.tr.classList.remove('busy');
    }
  }

  async function openRow(row, buffer) {
    const c = row.cells.output;
    try {
      const player = await sontra.open(buffer);
      await player.close();
      row.out = new Uint8Array(buffer);
      row.sntName = row.name;
      row.url = URL.createObjectURL(new Blob([row.out], { type: 'application/octet-stream' }));
      row.cells.format.textContent = 'event file';
      row.cells.length.textContent = clock(player.length);
      row.cells.uncompressed.textContent = bytes(row.out.length);
      outputCell(row, row.sntName);
      row.tr.classList.add('done');
      if (!shown) showRow(row);
    } catch (e) {
      c.textContent = e.message;
      row.tr.classList.add('failed');
    }
  }

  // An event file by its name, or by its header's signature.
  function isEventFile(name, buffer) {
    if (/\.snt$/i.test(name)) return true;
    const head = new Uint8Array(buffer, 0, Math.min(32, buffer.byteLength));
    return head.length === 32 && String.fromCharCode(...head.subarray(20)) === 'ZOLT STUDIOS';
  }

  let pending = Promise.resolve();
  function addFiles(files) {
    for (const file of files) {
      const row = addRow(file);
      // Read and hand over one file at a time: the worker takes them in turn anyway.
      pending = pending.then(async () => {
        let buffer;
        try {
          buffer = await file.arrayBuffer();
        } catch (e) {
          row.cells.output.textContent = 'cannot read the input';
          row.tr.classList.add('failed');
          return;
        }
        const work = isEventFile(file.name, buffer) ? openRow(row, buffer) : convertRow(row, buffer);
        await work;
        updateActions();
      });
    }
    updateActions();
  }

  function updateActions() {
    const done = rows.filter((r) => r.out);
    const busy = rows.length - rows.filter((r) => r.out || r.tr.classList.contains('failed')).length;
    $('zip').disabled = done.length === 0;
    status(busy ? `Converting: ${busy} to go` :
      rows.length ? `${done.length} of ${rows.length} ready` : '');
  }

  $('files').addEventListener('change', (e) => {
    addFiles([...e.target.files]);
    e.target.value = '';
  });
  const drop = $('drop');
  for (const t of ['dragenter', 'dragover']) {
    document.addEventListener(t, (e) => {
      e.preventDefault();
      drop.classList.add('over');
    });
  }
  for (const t of ['dragleave', 'drop']) {
    document.addEventListener(t, () => drop.classList.remove('over'));
  }
  document.addEventListener('drop', (e) => {
    e.preventDefault();
    if (e.dataTransfer && e.dataTransfer.files.length) addFiles([...e.dataTransfer.files]);
  });

  $('zip').addEventListener('click', () => {
    const files = {}, used = new Set();
    for (const r of rows) {
      if (!r.out) continue;
      let name = r.sntName;
      for (let k = 2; used.has(name.toLowerCase()); ++k) name = `${baseName(r.sntName)}-${k}.snt`;
      used.add(name.toLowerCase());
      files[name] = r.out.slice();
    }
    status('Zipping...');
    fflate.zip(files, { level: 6 }, (error, zipped) => {
      if (error) return status('Zipping failed: ' + error.message);
      const a = document.createElement('a');
      a.href = URL.createObjectURL(new Blob([zipped], { type: 'application/zip' }));
      a.download = 'sontra.zip';
      document.body.appendChild(a);
      a.click();
      a.remove();
      updateActions();
    });
  });

  $('clear').addEventListener('click', () => {
    for (const r of rows) if (r.url) URL.revokeObjectURL(r.url);
    rows.length = 0;
    body.textContent = '';
    $('clear').disabled = true;
    updateActions();
  });

  // The roll and the player of the row shown.
  const roll = new SontraRoll($('roll'));
  let audio = null, playback = null;

  async function showRow(row) {
    shown = row;
    for (const r of rows) r.tr.classList.toggle('shown', r === row);
    $('shown').textContent = '- ' + row.sntName;
    const old = playback;
    playback = null;
    if (old) {
      old.pause();
      await old.player.close();
    }
    let player, song;
    try {
      player = await sontra.open(row.out);
      song = await player.notes();
    } catch (e) {
      $('shown').textContent = `- ${row.sntName}: ${e.message}`;
      return;
    }
    if (shown !== row) return player.close();
    if (song.damaged) $('shown').textContent += ` (${song.damaged} after ${clock(song.last)})`;
    roll.setSong(song, row.name);
    $('roll').setAttribute('aria-label', `Piano roll of ${row.sntName}: ${song.notes.key.length} notes over ${clock(song.end)}`);
    audio = audio || new AudioContext();
    playback = new SontraPlayback(player, audio);
    playback.synth.volume = Number($('volume').value);
    playback.onend = () => updateTransport();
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
    if (document.activeElement !== $('seek')) $('seek').value = String(t);
    $('clock').textContent = `${clock(t)} / ${clock(Number($('seek').max))}`;
    roll.setPlayhead(playback && (playing || t > 0) ? t : null);
  }
  function frame() {
    if (playback && playback.playing) updateTransport();
    requestAnimationFrame(frame);
  }
  requestAnimationFrame(frame);

  async function togglePlay() {
    if (!playback) return;
    if (playback.playing) playback.pause();
    else await playback.play();
    updateTransport();
  }
  $('play').addEventListener('click', togglePlay);
  $('seek').addEventListener('input', async () => {
    if (!playback) return;
    await playback.seek(Number($('seek').value));
    updateTransport();
  });
  $('volume').addEventListener('input', () => {
    if (playback) playback.synth.volume = Number($('volume').value);
  });
  roll.onseek = async (t) => {
    if (!playback) return;
    await playback.seek(t);
    updateTransport();
  };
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

  // For tests and other scripts: the page's parts.
  window.sontraPage = { roll, rows, addFiles, get playback() { return playback; },
                        get shown() { return shown; } };
})();
