// The page in headless chromium, one group of cases a run:
//
//   node browser_test.js CASE --site DIR --snt SNT --midigen MIDIGEN
//                             --work DIR --chromium CHROMIUM [--docs DIR]
//
// CASE: bytes (the page writes what snt convert writes, every cell as the report says and the
// report as snt info reads the output), progress (a 50 MB file converts while the page keeps
// drawing), failures (bad files get their reasons and only what is known of them, the others
// still convert; served over http), zip (odd and same names, each output once under a safe
// name, and the manifest), settings (rows hold their settings, a change offers to convert them
// again, an opened event file's form and sizes, the help lines), api (what window.sontra
// refuses, a progress that throws, stop), clear (during play and during a conversion), roll
// (the canvas against snt roll's picture, the legend, the wheel, following the playhead both
// ways), synth (an offline render of a scale; playing, seeking and pausing in the page), phone
// (cards at a phone's width, nothing off-screen), many (500 files), page (size, keyboard,
// accessibility, themes, remembered settings, and the screenshots; --docs DIR writes them
// there too), warnings (a row's warnings and its check, as snt convert and snt check give
// them).
'use strict';
const assert = require('assert');
const crypto = require('crypto');
const fs = require('fs');
const http = require('http');
const path = require('path');
const { execFileSync } = require('child_process');

const root = path.resolve(__dirname, '..', '..');
const puppeteer = require(path.join(root, 'web', 'node_modules', 'puppeteer-core'));
const fflate = require(path.join(root, 'web', 'node_modules', 'fflate'));
const audio = require('./audio');

const args = { case: process.argv[2] };
for (let i = 3; i < process.argv.length; i += 2) args[process.argv[i].slice(2)] = process.argv[i + 1];
fs.rmSync(args.work, { recursive: true, force: true });
fs.mkdirSync(args.work, { recursive: true });

const examples = fs.readdirSync(path.join(root, 'examples'))
  .filter((f) => /\.mid$/i.test(f)).map((f) => path.join(root, 'examples', f));
const openmsxDir = '/usr/share/games/openttd/baseset/openmsx';
const openmsx = fs.existsSync(openmsxDir)
  ? fs.readdirSync(openmsxDir).filter((f) => f.endsWith('.mid')).map((f) => path.join(openmsxDir, f))
  : [];
const example = (name) => path.join(root, 'examples', name);
const chugga = openmsx.find((f) => f.endsWith('chuggachugga.mid'));
const sha = (bytes) => crypto.createHash('sha256').update(bytes).digest('hex');
const base = (f) => path.basename(f).replace(/\.[^.]*$/, '');
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const bytesText = (n) => n.toLocaleString('en-US');
const clock = (seconds) => {
  const m = Math.floor(seconds / 60), s = seconds - m * 60;
  return `${m}:${s.toFixed(1).padStart(4, '0')}`;
};
const GM = { compliancy: 'gm', compression: 'off', keep: 'smaller', sysex: 'keep' };

// snt convert's outputs for the files under the settings, by the name of the input, with its
// report (--json) of each.
function native(files, settings, dir) {
  fs.mkdirSync(dir, { recursive: true });
  const json = execFileSync(args.snt, ['convert', '-q', '--json', '--compliancy', settings.compliancy,
    '--compression', settings.compression, '--keep', settings.keep, '--sysex', settings.sysex,
    '-o', dir, ...files], { maxBuffer: 1 << 28 }).toString();
  const reports = {};
  for (const line of json.split('\n').filter(Boolean)) {
    const r = JSON.parse(line);
    reports[path.basename(r.input)] = r;
  }
  const out = {};
  for (const f of files) {
    const name = path.basename(f);
    out[name] = fs.readFileSync(path.join(dir, base(f) + '.snt'));
    out[name].report = reports[name];
  }
  return out;
}

// snt info of event files, by their paths.
function info(files) {
  const out = execFileSync(args.snt, ['info', '--json', ...files], { maxBuffer: 1 << 28 }).toString();
  return out.split('\n').filter(Boolean).map((l) => JSON.parse(l));
}

// A static server of a folder on this machine's loopback: {url, close}.
async function serve(dir) {
  const server = http.createServer((req, res) => {
    const f = path.join(dir, decodeURIComponent(new URL(req.url, 'http://x').pathname));
    if (!f.startsWith(dir) || !fs.existsSync(f) || fs.statSync(f).isDirectory()) {
      res.writeHead(404).end();
      return;
    }
    const types = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css' };
    res.writeHead(200, { 'content-type': types[path.extname(f)] || 'text/plain' });
    res.end(fs.readFileSync(f));
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  return { url: `http://127.0.0.1:${server.address().port}/`, close: () => server.close() };
}

async function browser() {
  // The sandbox needs user namespaces that root in a container may not have.
  const root = process.getuid && process.getuid() === 0;
  return puppeteer.launch({
    executablePath: args.chromium,
    headless: true,
    // sontra.test: this machine under a name of no secure origin.
    args: [...(root ? ['--no-sandbox'] : []), '--disable-gpu',
           '--autoplay-policy=no-user-gesture-required', '--mute-audio',
           '--host-resolver-rules=MAP sontra.test 127.0.0.1'],
  });
}

async function openPage(b, url = 'file://' + path.join(args.site, 'index.html'), viewport) {
  const page = await b.newPage();
  await page.setViewport(viewport || { width: 1280, height: 800 });
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));
  page.on('console', (m) => { if (m.type() === 'error') errors.push(m.text()); });
  page.errors = errors;
  // Anything asked of the network but the page's own files fails the case.
  page.requests = [];
  page.on('request', (r) => page.requests.push(r.url()));
  await page.goto(url, { waitUntil: 'load' });
  await page.waitForFunction(() => window.sontra && window.sontraPage && document.forms.settings.dataset.ready);
  await page.evaluate(() => {
    // showRow(NAME): shows the row of that input on the roll, and waits until it is drawn.
    window.showRow = async (name) => {
      const row = sontraPage.rows.find((r) => r.name === name);
      await new Promise((r) => {
        const wait = () => (row.el ? r() : setTimeout(wait, 20));
        wait();
      });
      row.el.querySelector('button.show').click();
      await new Promise((r) => {
        const wait = () => (sontraPage.shown === row && sontraPage.playback && sontraPage.roll.song
          ? r() : setTimeout(wait, 20));
        wait();
      });
    };
    // The rows as the page shows them: every cell's text, and for a converted or opened one
    // its download's SHA-256 and size.
    window.rowsNow = async (from = 0) => {
      const hex = (buf) => [...new Uint8Array(buf)].map((b) => b.toString(16).padStart(2, '0')).join('');
      return Promise.all(sontraPage.rows.slice(from).map(async (r) => {
        const cells = {};
        for (const [k, c] of Object.entries(r.cells)) cells[k] = c.textContent.trim();
        const reason = r.el.querySelector('.reason');
        const out = { name: r.name, state: r.state, cells, report: r.report, made: r.made,
                      failed: r.state === 'failed', reason: reason && reason.textContent,
                      title: r.el.title };
        const a = r.el.querySelector('a[download]');
        if (a) {
          a.dispatchEvent(new Event('focus'));
          const data = await (await fetch(a.href)).arrayBuffer();
          Object.assign(out, { download: a.getAttribute('download'), size: data.byteLength,
                               sha: hex(await crypto.subtle.digest('SHA-256', data)) });
        }
        return out;
      }));
    };
  });
  return page;
}

async function setSettings(page, s) {
  for (const name of ['compliancy', 'compression', 'sysex', 'keep']) {
    if (s[name] === undefined) continue;
    // Keep is disabled with compression off: set it while compression is on.
    const disabled = await page.$eval(`select[name=${name}]`, (e) => e.disabled);
    if (disabled) {
      await page.select('select[name=compression]', 'on');
      await page.select(`select[name=${name}]`, s[name]);
      await page.select('select[name=compression]', s.compression || 'off');
    } else {
      await page.select(`select[name=${name}]`, s[name]);
    }
  }
}

// Waits until every row has ended (converted, opened or failed) and is drawn.
async function settle(page, n, timeout = 120000) {
  await page.waitForFunction((n) => {
    const rows = sontraPage.rows;
    return rows.length === n && rows.every((r) => (r.state === 'done' || r.state === 'failed') &&
                                                  r.el && r.el.dataset.state === r.state);
  }, { timeout, polling: 100 }, n);
}

// Adds files through the file chooser, waits for their rows to end, and gives them.
async function convertFiles(page, files, timeout = 120000) {
  const before = await page.evaluate(() => sontraPage.rows.length);
  const input = await page.$('#files');
  await input.uploadFile(...files);
  await settle(page, before + files.length, timeout);
  return page.evaluate((from) => rowsNow(from), before);
}

// Adds files made in the page, of any name, through the page's own entry.
async function addNamed(page, named) {
  const before = await page.evaluate(() => sontraPage.rows.length);
  await page.evaluate((named) => {
    sontraPage.addFiles(named.map(([name, bytes]) => new File([new Uint8Array(bytes)], name)));
  }, named.map(([n, b]) => [n, [...b]]));
  await settle(page, before + named.length);
  return page.evaluate((from) => rowsNow(from), before);
}

// The zip that "Download all" gives, unzipped.
async function downloadZip(page) {
  const downloads = path.join(args.work, 'downloads-' + Date.now());
  fs.mkdirSync(downloads, { recursive: true });
  const cdp = await page.createCDPSession();
  await cdp.send('Browser.setDownloadBehavior', { behavior: 'allow', downloadPath: downloads });
  // (A machine busy with other work may be slow to enable the button and to write the zip.)
  await page.waitForSelector('#zip:not([disabled])', { timeout: 60000 });
  await page.click('#zip');
  const zipPath = path.join(downloads, 'sontra.zip');
  for (let i = 0; i < 1800 && !fs.existsSync(zipPath); ++i) await sleep(100);
  for (let i = 0; i < 300 && fs.readdirSync(downloads).some((f) => f.endsWith('.crdownload')); ++i) await sleep(100);
  assert(fs.existsSync(zipPath), `no zip after 3 minutes; the status: ${
    await page.$eval('#status', (e) => e.textContent)}`);
  return fflate.unzipSync(fs.readFileSync(zipPath));
}

// The rows of a CSV text (fields in double quotes, "" for a quote, lines ended by CR LF).
function parseCsv(text) {
  const rows = [];
  let row = [], field = '', quoted = false;
  for (let i = 0; i < text.length; ++i) {
    const c = text[i];
    if (quoted) {
      if (c === '"' && text[i + 1] === '"') {
        field += '"';
        ++i;
      } else if (c === '"') {
        quoted = false;
      } else {
        field += c;
      }
    } else if (c === '"') {
      quoted = true;
    } else if (c === ',') {
      row.push(field);
      field = '';
    } else if (c === '\r' && text[i + 1] === '\n') {
      row.push(field);
      rows.push(row);
      row = [];
      field = '';
      ++i;
    } else {
      field += c;
    }
  }
  return rows;
}
const manifestOf = (zipped) => parseCsv(Buffer.from(zipped['manifest.csv']).toString());

// The MIDI header's format and track count.
function header(file) {
  const b = fs.readFileSync(file);
  const at = b.subarray(0, 4).toString() === 'RIFF' ? b.indexOf('MThd') : 0;
  return { format: b.readUInt16BE(at + 8), tracks: b.readUInt16BE(at + 10) };
}

// A converted row against the truth: its cells as its report says them, its report as snt
// convert's (--json) and as snt info reads the output, the format and tracks as the header.
function checkRow(r, file, want, infoOf, compression) {
  const w = want.report, rep = r.report, h = header(file), i = infoOf;
  const label = `${r.name} (${JSON.stringify(compression)})`;
  assert.strictEqual(r.sha, sha(want), `${label}: bytes`);
  assert.deepStrictEqual(
    [rep.format, rep.tracks, rep.midiSize, rep.uncompressedSize, rep.compressedSize, rep.seconds,
     rep.keptCompressed],
    [w.format, w.tracks, w.midi_size, w.uncompressed_size, w.compressed_size || 0,
     w.song_length_seconds, w.kept === 'compressed'], `${label}: the report is snt convert's`);
  assert.deepStrictEqual([rep.format, rep.tracks], [h.format, h.tracks], `${label}: the header`);
  assert.strictEqual(rep.midiSize, fs.statSync(file).size, `${label}: the MIDI size`);
  assert.strictEqual(rep.keptCompressed, i.compressed, `${label}: kept`);
  assert.strictEqual(rep.uncompressedSize, 32 + 4 * i.records + i.midi_bytes, `${label}: uncompressed`);
  assert.strictEqual(rep.seconds, Math.max(i.last_record_time, i.length_field) / 1024, `${label}: length`);
  if (rep.keptCompressed) assert.strictEqual(rep.compressedSize, r.size, `${label}: compressed`);
  else assert.strictEqual(rep.uncompressedSize, r.size, `${label}: uncompressed is the output`);
  assert.deepStrictEqual(r.cells, {
    name: r.name, format: String(h.format), tracks: String(h.tracks), length: clock(rep.seconds),
    midi: bytesText(rep.midiSize), uncompressed: bytesText(rep.uncompressedSize),
    compressed: rep.compressedSize ? bytesText(rep.compressedSize) : '',
    kept: i.compressed ? 'compressed' : 'uncompressed', output: r.cells.output,
  }, `${label}: the cells`);
  assert.match(r.cells.output, new RegExp(`^converted${base(file).replace(/[^\w]/g, '.')}\\.snt\\s*Show`));
}

const cases = {};

// Every example and openmsx song under the four compliancies, compression off and on, as snt
// convert writes them; every cell of every row; the zip of them all; window.sontra.convert.
cases.bytes = async (b) => {
  const page = await openPage(b);
  const files = [...examples, ...openmsx];
  let round = 0;
  for (const compliancy of ['none', 'gm', 'gs', 'xg']) {
    for (const compression of ['off', 'on']) {
      const s = { compliancy, compression, keep: compression === 'on' ? 'compressed' : 'smaller',
                  sysex: 'keep' };
      const dir = path.join(args.work, `native-${++round}`);
      const want = native(files, s, dir);
      const infos = info(files.map((f) => path.join(dir, base(f) + '.snt')));
      await setSettings(page, s);
      await page.click('#clear');
      const got = await convertFiles(page, files);
      got.forEach((r, k) => {
        assert(!r.failed, `${r.name} (${compliancy}, ${compression}): ${r.reason}`);
        assert.strictEqual(r.download, base(r.name) + '.snt');
        checkRow(r, files[k], want[r.name], infos[k], s);
      });
    }
  }
  // The zip of the last round holds every file's bytes under its name, and the manifest.
  const zipped = await downloadZip(page);
  const last = native(files, { compliancy: 'xg', compression: 'on', keep: 'compressed', sysex: 'keep' },
                      path.join(args.work, 'native-zip'));
  assert.deepStrictEqual(Object.keys(zipped).sort(),
                         [...files.map((f) => base(f) + '.snt'), 'manifest.csv'].sort());
  for (const f of files) assert.strictEqual(sha(zipped[base(f) + '.snt']), sha(last[path.basename(f)]));
  // The library itself: options and report by the C API's names, and its errors.
  const song = openmsx[0] || examples[0];
  const r = await page.evaluate(async (bytes) => {
    const { bytes: out, report } = await sontra.convert(new Uint8Array(bytes), { compliancy: 2, sysex: 1 });
    // The library's words mean the same numbers, and snt's words are the library's.
    const { bytes: byWords } = await sontra.convert(new Uint8Array(bytes),
                                                    { compliancy: 'gs', sysex: 'filter' });
    let error = null;
    try {
      await sontra.convert(new TextEncoder().encode('hello'));
    } catch (e) {
      error = { message: e.message, code: e.code, kind: e.kind };
    }
    const player = await sontra.open(out);
    let events = 0;
    for await (const e of player.events()) events += e.bytes.length > 0 ? 1 : 0;
    return { size: out.length, report, error, version: sontra.version, events, length: player.length,
             sameByWords: byWords.length === out.length && byWords.every((x, i) => x === out[i]),
             options: await sontra.options() };
  }, [...fs.readFileSync(song)]);
  const gs = native([song], { compliancy: 'gs', compression: 'off', keep: 'smaller', sysex: 'filter' },
                    path.join(args.work, 'native-api'))[path.basename(song)];
  assert.strictEqual(r.size, gs.length);
  assert.deepStrictEqual(Object.keys(r.report).sort(), ['compressedSize', 'format', 'keptCompressed',
    'lengthCapped', 'midiSize', 'seconds', 'tracks', 'uncompressedSize', 'warnings']);
  assert.deepStrictEqual(r.report.warnings, []);
  assert(r.sameByWords, 'the words convert as their numbers do');
  // The defaults are the library's: the smaller form kept with compression, as snt keeps it.
  assert.deepStrictEqual(Object.fromEntries(Object.entries(r.options).map(([k, v]) => [k, v.default])),
                         { compliancy: 'gm', compression: 'off', sysex: 'keep', keep: 'smaller',
                           earlier: 'off', threads: 1 });
  assert.strictEqual(r.report.midiSize, fs.statSync(song).size);
  assert.deepStrictEqual(r.error, { message: 'not a MIDI file', code: 2, kind: 'not_midi' });
  assert.match(r.version, /^\d+\.\d+\.\d+$/);
  assert(r.events > 0 && r.length > 0);
  return page;
};

// A 50 MB file: while it converts the page draws frames and its row's bar rises; the bytes are
// snt convert's, and its row is its report.
cases.progress = async (b) => {
  const big = path.join(args.work, 'big.mid');
  execFileSync(args.midigen, ['big', big, '--format', '1', '--tracks', '16', '--events', '15500000']);
  assert(fs.statSync(big).size >= 50e6);
  const page = await openPage(b);
  const s = { compliancy: 'gm', compression: 'on', keep: 'compressed', sysex: 'keep' };
  await setSettings(page, s);
  await page.evaluate(() => {
    window.watch = { frames: 0, values: [], done: false };
    const tick = () => {
      const bar = document.querySelector('#results progress');
      if (bar) {
        ++watch.frames;
        if (watch.values[watch.values.length - 1] !== bar.value) watch.values.push(bar.value);
      }
      if (!watch.done) requestAnimationFrame(tick);
    };
    requestAnimationFrame(tick);
  });
  const [row] = await convertFiles(page, [big], 170000);
  const watch = await page.evaluate(() => ((window.watch.done = true), window.watch));
  assert(!row.failed, row.reason);
  const dir = path.join(args.work, 'native');
  const want = native([big], s, dir);
  checkRow(row, big, want['big.mid'], info([path.join(dir, 'big.snt')])[0], s);
  // Frames came all along (a frozen page draws none), and the bar rose in many steps.
  assert(watch.frames >= 20, `${watch.frames} frames during the conversion`);
  const between = watch.values.filter((v) => v > 0 && v < 1);
  assert(between.length >= 5, `progress seen: ${watch.values.join(' ')}`);
  for (let i = 1; i < watch.values.length; ++i) assert(watch.values[i] > watch.values[i - 1]);
  console.log(`frames ${watch.frames}, progress steps ${watch.values.length}`);
  return page;
};

// Bad files among good ones, from a static server: each bad one's row gives the library's
// reason and only what is known of the file, the others convert (a file cut inside a track
// converts as snt convert converts it); event files open, and a damaged one says so; the
// status counts both.
cases.failures = async (b) => {
  const dir = path.join(args.work, 'in');
  fs.mkdirSync(dir, { recursive: true });
  const waltz = fs.readFileSync(example('waltz.mid'));
  const write = (name, bytes) => (fs.writeFileSync(path.join(dir, name), bytes), path.join(dir, name));
  const format2 = Buffer.from([0x4d, 0x54, 0x68, 0x64, 0, 0, 0, 6, 0, 2, 0, 1, 0, 96]);
  const good = native([example('waltz.mid')], GM, path.join(args.work, 'native-good'))['waltz.mid'];
  const files = [
    [write('notes.mid', 'These are my notes, not a song.\n'), 'not a MIDI file'],
    [write('empty.mid', ''), 'not a MIDI file'],
    [write('cut-header.mid', waltz.subarray(0, 10)), 'not a MIDI file'],
    [write('format2.mid', format2), 'MIDI format not supported'],
    [write('cut-track.mid', waltz.subarray(0, 300)), null],
    [example('waltz.mid'), null],
    [write('waltz.snt', good), null],
    [write('damaged.snt', 'not an event file at all, but named as one'), 'not a SONTRA event file'],
    [write('cut.snt', good.subarray(0, good.length - 2)), null],
    [write('disguised.mid', good), null],
  ];
  const server = await serve(args.site);
  try {
    const page = await openPage(b, server.url + 'index.html');
    const rows = await convertFiles(page, files.map((f) => f[0]));
    const cutTrack = native([files[4][0]], GM, path.join(args.work, 'native-cut'));
    files.forEach(([f, reason], i) => {
      const r = rows[i];
      if (reason) {
        assert(r.failed, `${f}: converted`);
        assert.strictEqual(r.reason, reason, path.basename(f));
      } else {
        assert(!r.failed, `${f}: ${r.reason}`);
      }
    });
    // A failed row shows what is known: no format or tracks where no header was read.
    const blank = { format: '', tracks: '', length: '', uncompressed: '', compressed: '', kept: '' };
    const failedCells = (r) => ({ format: r.cells.format, tracks: r.cells.tracks, length: r.cells.length,
                                  uncompressed: r.cells.uncompressed, compressed: r.cells.compressed,
                                  kept: r.cells.kept });
    assert.deepStrictEqual(failedCells(rows[0]), blank, 'notes.mid: nothing but its size');
    assert.strictEqual(rows[0].cells.midi, bytesText(32));
    assert.deepStrictEqual(failedCells(rows[1]), blank);
    assert.deepStrictEqual(failedCells(rows[3]), { ...blank, format: '2', tracks: '1' },
                           'the format-2 row tells its header');
    assert.strictEqual(rows[4].sha, sha(cutTrack['cut-track.mid']));
    assert.strictEqual(rows[5].sha, sha(good));
    assert.strictEqual(rows[6].sha, sha(good), 'an event file is offered as it is');
    assert.deepStrictEqual([rows[6].cells.format, rows[6].cells.midi, rows[6].cells.uncompressed,
                            rows[6].cells.kept], ['event file', '', bytesText(good.length), 'uncompressed']);
    assert.strictEqual(rows[9].sha, sha(good), 'an event file by its signature');
    assert.strictEqual(rows[9].cells.format, 'event file');
    assert.strictEqual(await page.$eval('#status', (e) => e.textContent), '2 converted, 3 opened, 5 failed');
    // An event file cut inside a record shows as far as it goes, and says where it ends.
    const cut = await page.evaluate(async () => {
      await showRow('cut.snt');
      return [document.getElementById('shown').textContent, sontraPage.roll.song.notes.key.length];
    });
    assert.match(cut[0], /cut\.snt \(the event file is damaged after 0:1\d\.\d\)/);
    assert(cut[1] > 10, `${cut[1]} notes of the cut file`);
    return page;
  } finally {
    server.close();
  }
};

// Names the zip must take apart and make safe: the same name in other cases (and in another
// form of its letters), names of the object's own properties, folders and parents in either
// slash, control characters and device names. Each output is in the zip once, under a name that
// is safe and unique whatever the case, with its own bytes; the manifest names them all.
cases.zip = async (b) => {
  const page = await openPage(b);
  const scale = fs.readFileSync(example('SCALE.MID')), waltz = fs.readFileSync(example('waltz.mid'));
  const names = ['Song.mid', 'song.mid', 'SONG.MID', 'song', '__proto__.mid', 'constructor.mid',
                 'toString.mid', '..\\..\\evil.mid', '../../evil.mid', '..mid', '.hidden.mid',
                 'a\u0001b\nc.mid', 'CON.mid', 'nul.txt.mid', 'com1.mid', 'what?*:|"<>.mid',
                 'caf\u00e9.mid', 'cafe\u0301.mid', 'trailing. .mid', '0.mid', 'x'.repeat(300) + '.mid',
                 '=HYPERLINK(1).mid'];
  const named = names.map((n, i) => [n, i % 2 ? scale : waltz]);
  // And an event file named as the objects' own property, known by its signature.
  const event = native([example('waltz.mid')], GM, path.join(args.work, 'n0'))['waltz.mid'];
  names.push('__proto__');
  named.push(['__proto__', event]);
  const rows = await addNamed(page, named);
  assert(rows.every((r) => !r.failed), JSON.stringify(rows.filter((r) => r.failed)));
  const zipped = await downloadZip(page);
  const entries = Object.keys(zipped);
  assert.strictEqual(entries.length, names.length + 1, `entries: ${JSON.stringify(entries)}`);
  const folded = new Set(entries.map((e) => e.normalize('NFC').toLowerCase()));
  assert.strictEqual(folded.size, entries.length, 'two entries alike but for case or form');
  for (const e of entries) {
    assert(!/[\u0000-\u001f\u007f/\\:*?"<>|]/.test(e), `unsafe characters: ${JSON.stringify(e)}`);
    assert(!/^[. ]/.test(e) && !/[. ]\.snt$/.test(e), `dots or spaces at the ends: ${JSON.stringify(e)}`);
    assert(!/^(con|prn|aux|nul|com\d|lpt\d)(\.|$)/i.test(e), `a device's name: ${e}`);
    assert(Buffer.byteLength(e) <= 255, `too long: ${e}`);
  }
  // Each output under its name, in the order of the rows, as the manifest says.
  const manifest = manifestOf(zipped);
  assert.strictEqual(manifest.length, names.length + 1);
  assert.deepStrictEqual(manifest[0], ['file', 'input', 'compliancy', 'compression', 'keep', 'sysex',
    'earlier', 'format', 'tracks', 'seconds', 'midi_size', 'uncompressed_size', 'compressed_size', 'kept']);
  const wantWaltz = native([example('waltz.mid')], GM, path.join(args.work, 'n1'))['waltz.mid'];
  const wantScale = native([example('SCALE.MID')], GM, path.join(args.work, 'n2'))['SCALE.MID'];
  // A name a spreadsheet would take for a formula stands as text, an apostrophe before it.
  const asText = (n) => (n.startsWith('=') ? "'" + n : n);
  for (const row of manifest.slice(1)) if (row[0].startsWith("'=")) row[0] = row[0].slice(1);
  manifest.slice(1).forEach(([file, input, compliancy], i) => {
    assert.strictEqual(input, asText(names[i]));
    assert.strictEqual(compliancy, i === names.length - 1 ? '' : 'gm', `${input}: made by`);
    assert(zipped[file], `${file} of the manifest is in the zip`);
    const want = i === names.length - 1 ? event : i % 2 ? wantScale : wantWaltz;
    assert.strictEqual(sha(zipped[file]), sha(want), `${names[i]} as ${file}`);
  });
  const pick = (n) => manifest[names.indexOf(n) + 1][0];
  assert.deepStrictEqual([pick('Song.mid'), pick('song.mid'), pick('SONG.MID'), pick('song')],
                         ['Song.snt', 'song-2.snt', 'SONG-3.snt', 'song-4.snt']);
  assert.strictEqual(pick('__proto__.mid'), '__proto__.snt');
  assert.strictEqual(pick('__proto__'), '__proto__-2.snt');
  assert.deepStrictEqual([pick('..\\..\\evil.mid'), pick('../../evil.mid'), pick('..mid'),
                          pick('.hidden.mid'), pick('a\u0001b\nc.mid'), pick('CON.mid'),
                          pick('nul.txt.mid'), pick('what?*:|"<>.mid'), pick('cafe\u0301.mid'),
                          pick('trailing. .mid')],
                         ['____evil.snt', '____evil-2.snt', '_.snt', '_hidden.snt', 'a_b_c.snt',
                          '_CON.snt', '_nul.txt.snt', 'what_______.snt', 'cafe\u0301-2.snt',
                          'trailing__.snt']);
  // No folder, so no empty one either.
  assert(entries.every((e) => !e.endsWith('/')));
  return page;
};

// A row holds the settings that made it; a change of the settings marks the rows made with
// others and offers to convert them again, which gives snt convert's bytes under the new ones;
// a zip of mixed settings says so, and its manifest says which made each. Keep is disabled
// with compression off; each setting has its line of help. An opened compressed event file
// shows its form and both sizes.
cases.settings = async (b) => {
  const page = await openPage(b);
  await setSettings(page, GM);
  const files = [example('waltz.mid'), example('SCALE.MID'), example('Two Tracks Tempo.mid')];
  const first = await convertFiles(page, files);
  assert(first.every((r) => /converted with compliancy GM, compression off, sysex keep/.test(r.title)),
         first.map((r) => r.title).join('; '));
  const visible = (sel) => page.evaluate((sel) => [...document.querySelectorAll(sel)]
    .filter((e) => e.getClientRects().length && getComputedStyle(e).display !== 'none').length, sel);
  assert.strictEqual(await visible('#stale'), 0);
  assert.strictEqual(await visible('.row .other'), 0);
  // GS: every row is of other settings, and says so.
  await setSettings(page, { compliancy: 'gs' });
  await page.waitForFunction(() => !document.getElementById('stale').hidden);
  assert.strictEqual(await page.$eval('#stale-text', (e) => e.textContent),
                     '3 files were converted with other settings than these.');
  assert.strictEqual(await visible('.row .other'), 3);
  // A zip now mixes nothing silently: a fourth file is made with GS, the zip says it holds
  // two settings, the manifest which.
  await convertFiles(page, [example('smpte25.mid')]);
  assert.strictEqual(await page.$eval('#stale-text', (e) => e.textContent),
                     '3 files were converted with other settings than these.');
  const zipped = await downloadZip(page);
  await page.waitForFunction(() => /2 different settings/.test(document.getElementById('status').textContent));
  const manifest = manifestOf(zipped).slice(1);
  assert.deepStrictEqual(manifest.map((m) => [m[0], m[2]]),
                         [['waltz.snt', 'gm'], ['SCALE.snt', 'gm'], ['Two Tracks Tempo.snt', 'gm'],
                          ['smpte25.snt', 'gs']]);
  // Converting again gives GS's bytes, and the offer goes.
  await page.click('#reconvert');
  await settle(page, 4);
  await page.waitForFunction(() => document.getElementById('stale').hidden);
  const again = await page.evaluate(() => rowsNow());
  const gs = native(files, { ...GM, compliancy: 'gs' }, path.join(args.work, 'native-gs'));
  for (const r of again.slice(0, 3)) {
    assert.strictEqual(r.sha, sha(gs[r.name]), `${r.name} again with GS`);
    assert.match(r.title, /compliancy GS/);
  }
  assert.strictEqual(await visible('.row .other'), 0);
  // Keep counts only with compression: disabled without it, and its help says why.
  const keep = () => page.evaluate(() => [document.forms.settings.keep.disabled,
                                          document.getElementById('help-keep').textContent]);
  await page.select('select[name=compression]', 'off');
  let [disabled, help] = await keep();
  assert(disabled && /only with compression on/.test(help), `${disabled} ${help}`);
  await page.select('select[name=compression]', 'on');
  [disabled, help] = await keep();
  assert(!disabled && /^Smaller: /.test(help), `${disabled} ${help}`);
  // One line of help under each setting, for the value chosen.
  for (const [name, value, start] of [['compliancy', 'none', 'None: '], ['compliancy', 'xg', 'XG: '],
                                      ['sysex', 'filter', 'Filter: '], ['keep', 'standard', 'Standard: ']]) {
    await page.select(`select[name=${name}]`, value);
    const text = await page.$eval(`#help-${name}`, (e) => e.textContent);
    assert(text.startsWith(start), `${name} ${value}: ${text}`);
    assert(await page.$eval(`select[name=${name}]`, (e, id) => e.getAttribute('aria-describedby') === id,
                            `help-${name}`));
  }
  assert.match(await page.$eval('#help-earlier', (e) => e.textContent), /same bytes/);
  // An opened compressed event file: its form and both sizes, as snt info reads it.
  const dir = path.join(args.work, 'native-c');
  const c = native([example('waltz.mid')], { ...GM, compression: 'on', keep: 'compressed' }, dir);
  const i = info([path.join(dir, 'waltz.snt')])[0];
  fs.writeFileSync(path.join(args.work, 'packed.snt'), c['waltz.mid']);
  const [opened] = await convertFiles(page, [path.join(args.work, 'packed.snt')]);
  assert.deepStrictEqual([opened.cells.format, opened.cells.uncompressed, opened.cells.compressed,
                          opened.cells.kept, opened.cells.length],
                         ['event file', bytesText(32 + 4 * i.records + i.midi_bytes),
                          bytesText(c['waltz.mid'].length), 'compressed', clock(i.length_field / 1024)]);
  return page;
};

// What window.sontra refuses, each with a clear Error in the library's words; a progress that
// throws rejects with what it threw and leaves nothing uncaught; stop() stops the conversions
// under way and waiting, and the next one converts.
cases.api = async (b) => {
  const page = await openPage(b);
  // A song long enough to tell its progress (the small ones are over before it is told).
  const long = path.join(args.work, 'long.mid');
  execFileSync(args.midigen, ['big', long, '--format', '0', '--tracks', '4', '--events', '1500000']);
  const r = await page.evaluate(async (bytes, longBytes) => {
    const midi = () => new Uint8Array(bytes);
    const outcome = async (...a) => {
      try {
        await sontra.convert(...a);
        return 'converted';
      } catch (e) {
        return `${e instanceof Error ? 'Error' : typeof e} ${e.kind}: ${e.message}`;
      }
    };
    const out = {};
    for (const [label, options, progress] of [
      ['mt32', { compliancy: 'mt32' }], ['yes', { compression: 'yes' }], ['keep 4', { keep: 4 }],
      ['colour', { colour: 'red' }], ['NaN', { compression: NaN }], ['1.5', { compression: 1.5 }],
      ['Infinity', { threads: Infinity }], ['many', { threads: 'many' }],
      ['object', { compliancy: { level: 2 } }], ['function', { sysex: () => 1 }],
      ['null options', null], ['progress 42', {}, 42], ['progress text', {}, 'tell me'],
      ['gs', { compliancy: 'gs' }], ['on', { compression: 'on' }], ['true', { compression: true }],
      ['GM', { compliancy: 'GM' }]])
      out[label] = await outcome(midi(), options, progress);
    // A progress that throws.
    let calls = 0;
    out.throws = await outcome(new Uint8Array(longBytes), {}, () => {
      ++calls;
      throw new Error('my own failure');
    });
    out.calls = calls;
    // stop(): what is under way and waiting rejects; the next conversion converts.
    const running = [outcome(midi()), outcome(midi()), outcome(midi())];
    sontra.stop();
    out.stopped = await Promise.all(running);
    out.after = await outcome(midi());
    // The same player fields of either form.
    const plain = await sontra.open((await sontra.convert(midi())).bytes);
    const packed = await sontra.open((await sontra.convert(midi(), { compression: 'on', keep: 'compressed' })).bytes);
    out.players = [plain, packed].map((p) => [p.compressed, p.uncompressedSize, p.compressedSize]);
    return out;
  }, [...fs.readFileSync(example('waltz.mid'))], [...fs.readFileSync(long)]);
  const bad = (m) => `Error invalid_argument: sontra: ${m}`;
  assert.deepStrictEqual(r, {
    mt32: bad('compliancy must be none, gm, gs or xg (or 0-3), not "mt32"'),
    yes: bad('compression must be off or on (or 0-1), not "yes"'),
    'keep 4': bad('keep must be standard, smaller, compressed or uncompressed (or 0-3), not 4'),
    colour: bad('no option "colour"'),
    NaN: bad('compression must be off or on (or 0-1), not NaN'),
    1.5: bad('compression must be off or on (or 0-1), not 1.5'),
    Infinity: bad('threads must be a number from 1 to 1024, not Infinity'),
    many: bad('threads must be a number from 1 to 1024, not "many"'),
    object: bad('compliancy must be none, gm, gs or xg (or 0-3), not an object'),
    function: bad('sysex must be keep or filter (or 0-1), not a function'),
    'null options': bad('options must be an object, not null'),
    'progress 42': bad('progress must be a function, not 42'),
    'progress text': bad('progress must be a function, not "tell me"'),
    gs: 'converted', on: 'converted', true: 'converted',
    GM: 'converted',
    throws: 'Error undefined: my own failure', calls: 1,
    stopped: Array(3).fill('Error stopped: the conversion was stopped'),
    after: 'converted',
    players: [[false, 683, 0], [true, 683, 532]],
  });
  // 'gs' is GS: the bytes of snt convert --compliancy gs.
  const gs = await page.evaluate(async (bytes) => [...(await sontra.convert(new Uint8Array(bytes),
    { compliancy: 'gs' })).bytes], [...fs.readFileSync(example('sysexreset.mid'))]);
  const want = native([example('sysexreset.mid')], { ...GM, compliancy: 'gs' }, path.join(args.work, 'n'));
  assert.strictEqual(sha(Buffer.from(gs)), sha(want['sysexreset.mid']));
  await sleep(200);
  return page;
};

// Clear while a song plays stops it and empties the roll; a file added after it is shown. Clear
// during a conversion drops its row and stops the work; what comes next converts. Every object
// URL the page made is revoked.
cases.clear = async (b) => {
  const page = await openPage(b);
  await page.evaluate(() => {
    window.urls = { made: new Set(), revoked: new Set() };
    const create = URL.createObjectURL, revoke = URL.revokeObjectURL;
    URL.createObjectURL = (o) => {
      const u = create(o);
      if (!(o instanceof Blob && o.type === 'text/javascript')) urls.made.add(u);
      return u;
    };
    URL.revokeObjectURL = (u) => (urls.revoked.add(u), revoke(u));
  });
  await convertFiles(page, [example('SCALE.MID'), example('waltz.mid')]);
  await page.waitForFunction(() => sontraPage.playback);
  await page.click('#play');
  await page.waitForFunction(() => sontraPage.playback.playing && sontraPage.playback.synth.voices.length > 0,
                             { timeout: 30000 });
  const zipped = await downloadZip(page);
  assert(zipped['SCALE.snt']);
  const synth = await page.evaluateHandle(() => sontraPage.playback.synth);
  await page.click('#clear');
  const after = await page.evaluate(async (synth) => {
    await new Promise((r) => setTimeout(r, 300));
    return { rows: sontraPage.rows.length, list: document.getElementById('rows').children.length,
             song: sontraPage.roll.song, shown: sontraPage.shown, playback: sontraPage.playback,
             voices: synth.voices.length, looping: sontraPage.looping,
             play: document.getElementById('play').disabled, seek: document.getElementById('seek').disabled,
             title: document.getElementById('shown').textContent, status: document.getElementById('status').textContent,
             unrevoked: [...urls.made].filter((u) => !urls.revoked.has(u)).length };
  }, synth);
  assert.deepStrictEqual(after, { rows: 0, list: 0, song: null, shown: null, playback: null, voices: 0,
                                  looping: false, play: true, seek: true, title: '', status: '',
                                  unrevoked: 0 });
  // A file after the Clear is shown.
  await convertFiles(page, [example('waltz.mid')]);
  await page.waitForFunction(() => sontraPage.shown && sontraPage.shown.name === 'waltz.mid' &&
                                   sontraPage.roll.song, { timeout: 10000 });
  // Clear during a conversion of a few megabytes, with more files waiting.
  const big = path.join(args.work, 'big.mid');
  execFileSync(args.midigen, ['big', big, '--format', '1', '--tracks', '8', '--events', '3000000']);
  await page.click('#clear');
  await page.evaluate(() => {
    window.ended = 0;
    const terminate = Worker.prototype.terminate;
    Worker.prototype.terminate = function () {
      ++window.ended;
      return terminate.call(this);
    };
  });
  const input = await page.$('#files');
  await input.uploadFile(big, example('SCALE.MID'), example('smpte25.mid'));
  await page.waitForFunction(() => sontraPage.rows[0] && sontraPage.rows[0].state === 'converting',
                             { timeout: 30000 });
  await page.click('#clear');
  await sleep(300);
  const cleared = await page.evaluate(() => ({ rows: sontraPage.rows.length,
    list: document.getElementById('rows').children.length, status: document.getElementById('status').textContent,
    counts: { ...sontraPage.counts }, stopped: window.ended }));
  assert.deepStrictEqual(cleared, { rows: 0, list: 0, status: '', stopped: 1,
                                    counts: { waiting: 0, converting: 0, converted: 0, opened: 0, failed: 0 } });
  // The next conversion goes at once, and what was cleared never comes back.
  const t0 = Date.now();
  const [row] = await convertFiles(page, [example('SCALE.MID')], 20000);
  assert(!row.failed && Date.now() - t0 < 5000, `${row.state} after ${Date.now() - t0} ms`);
  await sleep(500);
  assert.strictEqual(await page.evaluate(() => sontraPage.rows.length), 1);
  await page.click('#clear');
  assert.strictEqual(await page.evaluate(() => [...urls.made].filter((u) => !urls.revoked.has(u)).length), 0);
  return page;
};

// The roll at 1200x480 against snt roll's picture of the same file: every pixel from the top
// of the plot to the bottom of the change lane alike (the notes, the drum lane, the octave
// lines, the changes; the labels around them are the fonts' business); then zoomed in, the
// known notes of the scale in their channel's colour and the plot's background between them;
// the legend of the channels that sound; the wheel; the playhead followed both ways.
cases.roll = async (b) => {
  const songs = [example('SCALE.MID'), example('waltz.mid')];
  if (chugga) songs.push(chugga);
  const page = await openPage(b, undefined, { width: 1400, height: 900 });
  await page.evaluate(() => Object.assign(document.getElementById('roll').style,
                                          { width: '1200px', height: '480px' }));
  await convertFiles(page, songs);
  const png = path.join(args.work, 'roll.png');
  for (const song of songs) {
    execFileSync(args.snt, ['roll', song, png, '--width', '1200', '--height', '480']);
    const diff = await page.evaluate(async (name, pngBytes) => {
      await showRow(name);
      const roll = sontraPage.roll, p = roll.plot, c = roll.canvas;
      const mine = c.getContext('2d').getImageData(0, 0, c.width, c.height);
      const img = await createImageBitmap(new Blob([new Uint8Array(pngBytes)], { type: 'image/png' }));
      const other = new OffscreenCanvas(img.width, img.height).getContext('2d');
      other.drawImage(img, 0, 0);
      const theirs = other.getImageData(0, 0, img.width, img.height);
      let differ = 0, first = null, compared = 0;
      for (let y = p.y0; y < p.laneTop + p.laneHeight; ++y) {
        for (let x = p.x0; x < p.x1; ++x) {
          const i = (y * c.width + x) * 4;
          ++compared;
          if (mine.data[i] !== theirs.data[i] || mine.data[i + 1] !== theirs.data[i + 1] ||
              mine.data[i + 2] !== theirs.data[i + 2]) {
            ++differ;
            first = first || { x, y, mine: [...mine.data.slice(i, i + 3)], theirs: [...theirs.data.slice(i, i + 3)] };
          }
        }
      }
      // The legend's swatches of both, left to right.
      const swatches = (data, width) => {
        const y = 31 - 4, out = [];
        for (let x = 0; x < width;) {
          const at = (x) => [...data.slice((y * width + x) * 4, (y * width + x) * 4 + 3)].join();
          let e = x;
          while (e < width && at(e) === at(x)) ++e;
          if (e - x === 10 && at(x) !== '16,16,20') out.push(at(x));
          x = e;
        }
        return out;
      };
      return { size: [c.width, c.height, img.width, img.height], differ, first, compared,
               drums: roll.drumKeys.length, legend: roll.legend.map((e) => e.label),
               swatches: [swatches(mine.data, c.width), swatches(theirs.data, img.width)] };
    }, path.basename(song), [...fs.readFileSync(png)]);
    assert.deepStrictEqual(diff.size, [1200, 480, 1200, 480]);
    assert(diff.compared > 400000);
    assert.strictEqual(diff.differ, 0, `${path.basename(song)}: ${diff.differ} pixels differ from snt roll's, first ${JSON.stringify(diff.first)}`);
    assert.deepStrictEqual(diff.swatches[0], diff.swatches[1], `${path.basename(song)}: the legends' colours`);
    if (song === chugga) assert(diff.drums > 0, 'no drum rows');
  }
  // Zoomed in twice by keys on the focused roll: the first second shows the scale's C4 and D4.
  const z = await page.evaluate(async () => {
    await showRow('SCALE.MID');
    const roll = sontraPage.roll, c = roll.canvas;
    c.focus();
    for (const key of ['+', '+', '+', 'Home']) c.dispatchEvent(new KeyboardEvent('keydown', { key, bubbles: true }));
    const p = roll.plot, g = c.getContext('2d');
    const at = (t, key) => {
      const x = p.x0 + Math.floor((t - p.from) * (p.x1 - p.x0) / (p.to - p.from));
      const rowY = (k) => p.y1 - Math.round((k - p.low) * (p.y1 - p.y0) / p.keys);
      const y = Math.floor((rowY(key) + rowY(key + 1)) / 2);
      return [...g.getImageData(x, y, 1, 1).data.slice(0, 3)];
    };
    return { from: p.from, to: p.to, c4: at(0.25, 60), d4: at(0.75, 62), c4late: at(0.75, 60),
             e4early: at(0.25, 64), colour: SontraRoll.CHANNEL_COLOURS[0], plot: SontraRoll.PLOT };
  });
  const hex = (v) => [(v >> 16) & 255, (v >> 8) & 255, v & 255];
  // The roll's pixels matched snt roll's above: its colours are snt roll's.
  const shade = (v) => {
    const c = hex(z.colour), p = hex(z.plot);
    const f = 0.25 + 0.75 * v / 127;
    return c.map((x, i) => Math.floor(((p[i] / 255 + (x / 255 - p[i] / 255) * f) * 65535 + 0.5) / 256));
  };
  assert(z.from === 0 && z.to > 0.8 && z.to < 2, `zoomed view ${z.from}..${z.to}`);
  assert.deepStrictEqual(z.c4, shade(100));
  assert.deepStrictEqual(z.c4late, hex(z.plot));
  assert.deepStrictEqual(z.e4early, hex(z.plot));
  // The playhead is followed both ways: past the window's end, and back before its start.
  const follow = await page.evaluate(() => {
    const roll = sontraPage.roll, span = roll.to - roll.from, out = [];
    roll.setPlayhead(5);
    out.push([roll.from <= 5 && 5 <= roll.to, Math.abs(roll.to - roll.from - span) < 1e-9]);
    roll.setPlayhead(0.3);
    out.push([roll.from <= 0.3 && 0.3 <= roll.to, Math.abs(roll.to - roll.from - span) < 1e-9]);
    roll.setPlayhead(null);
    return out;
  });
  assert.deepStrictEqual(follow, [[true, true], [true, true]], 'following the playhead');
  // The legend lists the channels that sound: at a phone's width some and "+N more", never a
  // channel of changes alone, and nothing past the plot. The song: channels 1 and 5 with only
  // a program and a volume change, notes on 2, 3, 4, 6, 7, 10 and 11.
  const ev = [];
  for (const ch of [0, 4]) ev.push(0, 0xC0 | ch, 5, 0, 0xB0 | ch, 7, 100);
  for (const ch of [1, 2, 3, 5, 6, 9, 10]) ev.push(0, 0x90 | ch, 60, 100);
  ev.push(0x83, 0x00, 0xB0, 7, 90, 0, 0xFF, 0x2F, 0);
  const track = Buffer.from(ev);
  const legendSong = path.join(args.work, 'legend.mid');
  fs.writeFileSync(legendSong, Buffer.concat([
    Buffer.from([0x4d, 0x54, 0x68, 0x64, 0, 0, 0, 6, 0, 0, 0, 1, 0, 96, 0x4d, 0x54, 0x72, 0x6b]),
    Buffer.from([0, 0, track.length >> 8, track.length & 255]), track]));
  await convertFiles(page, [legendSong]);
  const legendAt = (width) => page.evaluate(async (width) => {
    await showRow('legend.mid');
    const roll = sontraPage.roll;
    roll.canvas.style.width = width + 'px';
    await new Promise((r) => setTimeout(r, 200));
    const g = roll.canvas.getContext('2d');
    g.font = '10px "DejaVu Sans", sans-serif';
    const right = Math.max(...roll.legend.map((e) => e.x + (e.channel >= 0 ? 14 : 0) +
                                                         g.measureText(e.label).width));
    const out = { entries: roll.legend.map((e) => e.label), right, x1: roll.plot.x1 };
    roll.canvas.style.width = '1200px';
    await new Promise((r) => setTimeout(r, 200));
    return out;
  }, width);
  const all = ['ch 2', 'ch 3', 'ch 4', 'ch 6', 'ch 7', 'ch 10 drums', 'ch 11'];
  assert.deepStrictEqual((await legendAt(1200)).entries, all);
  const narrow = await legendAt(250);
  const listed = narrow.entries.length - 1;
  assert(listed >= 1 && listed < all.length, JSON.stringify(narrow));
  assert.deepStrictEqual(narrow.entries, [...all.slice(0, listed), `+${all.length - listed} more`]);
  assert(narrow.right <= narrow.x1, `the legend runs to ${narrow.right} of ${narrow.x1}`);
  // The wheel: alone it scrolls the page, also in whole-song view; with Ctrl it zooms there; on
  // the roll focused by the keyboard it zooms.
  await page.evaluate(() => window.scrollTo(0, 0));
  await page.evaluate(() => sontraPage.roll.zoom(Infinity));
  const box = await page.$eval('#roll', (c) => {
    const r = c.getBoundingClientRect();
    return { x: r.left + r.width / 2, y: r.top + r.height / 2 };
  });
  const wheel = async (mods, deltaY) => {
    await page.evaluate(() => window.scrollTo(0, 200));
    const before = await page.evaluate(() => [window.scrollY, sontraPage.roll.to - sontraPage.roll.from]);
    const r = await page.$eval('#roll', (c) => {
      const r = c.getBoundingClientRect();
      return { x: r.left + r.width / 2, y: r.top + r.height / 2 };
    });
    await page.mouse.move(r.x, r.y);
    for (const m of mods) await page.keyboard.down(m);
    await page.mouse.wheel({ deltaY });
    for (const m of mods) await page.keyboard.up(m);
    await sleep(300);
    const after = await page.evaluate(() => [window.scrollY, sontraPage.roll.to - sontraPage.roll.from]);
    return { scrolled: after[0] !== before[0], zoomed: Math.abs(after[1] - before[1]) > 1e-9 };
  };
  assert(box.y > 0);
  await page.evaluate(() => document.activeElement && document.activeElement.blur());
  assert.deepStrictEqual(await wheel([], 150), { scrolled: true, zoomed: false }, 'the wheel alone');
  assert.deepStrictEqual(await wheel(['Control'], -150), { scrolled: false, zoomed: true }, 'Ctrl + wheel');
  assert.deepStrictEqual(await wheel([], 150), { scrolled: true, zoomed: false }, 'the wheel alone, zoomed in');
  await page.focus('#roll');
  await page.keyboard.press('Home'); // the keyboard's focus
  assert.deepStrictEqual(await wheel([], 150), { scrolled: false, zoomed: true }, 'the wheel on the focused roll');
  return page;
};

// The synth rendered offline: the scale, through the library's player, has each note's pitch in
// order and at its time, and silence after the last; pitch bend moves a note, volume 0 and the
// all-sound-off controller silence one, the drums make noise. Then in the page: playing moves
// the position on and notes sound; notes sound after a forward seek and after seek, pause and
// play; seeks one over another end where the last one asked, with every note scheduled once;
// the animation loop runs only while a song plays.
cases.synth = async (b) => {
  const page = await openPage(b);
  const scale = fs.readFileSync(example('SCALE.MID'));
  const r = await page.evaluate(async (midi) => {
    const rate = 22050;
    const render = async (seconds, schedule) => {
      const ctx = new OfflineAudioContext(1, Math.ceil(rate * seconds), rate);
      const synth = new SontraSynth(ctx);
      schedule(synth);
      return (await ctx.startRendering()).getChannelData(0);
    };
    // Goertzel: the power at a frequency over samples [from, to).
    const power = (x, f, from, to) => {
      const k = 2 * Math.cos(2 * Math.PI * f / rate);
      let s1 = 0, s2 = 0;
      for (let i = from; i < to; ++i) {
        const s = x[i] + k * s1 - s2;
        s2 = s1;
        s1 = s;
      }
      return (s1 * s1 + s2 * s2 - k * s1 * s2) / ((to - from) ** 2);
    };
    const rms = (x, from, to) => {
      let s = 0;
      for (let i = from; i < to; ++i) s += x[i] * x[i];
      return Math.sqrt(s / Math.max(1, to - from));
    };
    const hz = (key) => 440 * 2 ** ((key - 69) / 12);
    // The scale's notes as the player gives them.
    const { bytes } = await sontra.convert(new Uint8Array(midi));
    const player = await sontra.open(bytes);
    const all = await player.read();
    const notes = [];
    for (let i = 0; i < all.times.length; ++i) {
      const m = all.data.subarray(all.offsets[i], all.offsets[i + 1]);
      if ((m[0] & 0xF0) === 0x90 && m[2] > 0) notes.push({ key: m[1], start: all.times[i] });
      else if ((m[0] & 0xF0) === 0x90 || (m[0] & 0xF0) === 0x80) {
        const n = notes.find((n) => n.key === m[1] && n.end === undefined);
        if (n) n.end = all.times[i];
      }
    }
    const last = Math.max(...notes.map((n) => n.end));
    const x = await render(last + 1.5, (synth) => {
      for (let i = 0; i < all.times.length; ++i)
        synth.message(all.data.subarray(all.offsets[i], all.offsets[i + 1]), all.times[i] + 0.1);
    });
    const candidates = [...new Set(notes.map((n) => n.key))];
    const heard = notes.map((n) => {
      const from = Math.round((n.start + 0.1 + 0.05) * rate), to = Math.round((n.end + 0.1 - 0.02) * rate);
      let best = -1, bestPower = -1;
      for (const k of [...candidates, n.key - 1, n.key + 1])
        if (power(x, hz(k), from, to) > bestPower) [best, bestPower] = [k, power(x, hz(k), from, to)];
      // Before the note begins its pitch is not yet there.
      const early = power(x, hz(n.key), Math.round((n.start + 0.1 - 0.12) * rate), Math.round((n.start + 0.1 - 0.02) * rate));
      return { key: n.key, heard: best, ratio: bestPower / Math.max(early, 1e-12), level: rms(x, from, to) };
    });
    const tail = rms(x, Math.round((last + 0.1 + 0.6) * rate), x.length);
    // Pitch bend up by a whole tone at 0.5 s, volume 0 at 1.5 s (the note ends unheard); a drum
    // note at 2.5 s; a note ended by all sound off (120) at 3.6 s.
    const y = await render(4.5, (s) => {
      s.message([0xC0, 0], 0);
      s.message([0x90, 69, 100], 0.05);
      s.message([0xE0, 0x7F, 0x7F], 0.5);
      s.message([0xB0, 7, 0], 1.5);
      s.message([0x80, 69, 0], 2.0);
      s.message([0x99, 38, 110], 2.5);
      s.message([0xB0, 7, 100], 2.9);
      s.message([0x91, 60, 100], 3.0);
      s.message([0xB1, 120, 0], 3.6);
    });
    const seg = (a, b) => [Math.round(a * rate), Math.round(b * rate)];
    return {
      heard, tail,
      before: power(y, 440, ...seg(0.15, 0.45)) > 10 * power(y, hz(71), ...seg(0.15, 0.45)),
      bent: power(y, hz(71), ...seg(0.6, 1.4)) > 10 * power(y, 440, ...seg(0.6, 1.4)),
      muted: rms(y, ...seg(1.7, 2.4)),
      drum: rms(y, ...seg(2.51, 2.6)),
      drumSpread: power(y, 1800, ...seg(2.51, 2.6)) > 0 && rms(y, ...seg(2.51, 2.6)) > 1e-3,
      second: rms(y, ...seg(3.1, 3.5)),
      cut: rms(y, ...seg(3.75, 4.4)),
    };
  }, [...scale]);
  assert.strictEqual(r.heard.length, 15);
  for (const n of r.heard) {
    assert.strictEqual(n.heard, n.key, `note ${n.key} sounded as ${n.heard}`);
    assert(n.level > 0.005, `note ${n.key} too soft: ${n.level}`);
  }
  // The first note has nothing before it; the others are a new pitch at their start.
  for (const n of r.heard.slice(1)) assert(n.ratio > 4, `note ${n.key} heard before its start (${n.ratio})`);
  assert(r.tail < 1e-4, `sound after the last note: ${r.tail}`);
  assert(r.before && r.bent, 'pitch bend');
  assert(r.muted < 1e-4, `volume 0 still sounds: ${r.muted}`);
  assert(r.drum > 1e-3 && r.drumSpread, 'the drum');
  assert(r.second > 0.005 && r.cut < 1e-4, `all sound off: ${r.second} then ${r.cut}`);

  // Playing in the page. Every note the synth is handed is noted with its song time.
  await convertFiles(page, [example('SCALE.MID')]);
  await page.waitForFunction(() => sontraPage.playback);
  await page.evaluate(() => {
    window.heard = [];
    const p = sontraPage.playback, message = p.synth.message.bind(p.synth);
    p.synth.message = (b, time) => {
      if ((b[0] & 0xF0) === 0x90 && b[2] > 0) heard.push({ key: b[1], at: time - p.origin, run: p.run });
      return message(b, time);
    };
  });
  assert.strictEqual(await page.evaluate(() => sontraPage.looping), false, 'no loop before playing');
  await page.click('#play');
  await page.waitForFunction(() => {
    const p = sontraPage.playback;
    return p.playing && p.position > 0.6 && p.synth.voices.length > 0;
  }, { timeout: 30000 });
  assert.strictEqual(await page.evaluate(() => sontraPage.looping), true, 'the loop while playing');
  await page.focus('#roll');
  await page.keyboard.press('Space');
  // Paused, nothing asks for frames.
  const paused = await page.evaluate(async () => {
    const ask = window.requestAnimationFrame;
    let asked = 0;
    await new Promise((r) => setTimeout(r, 100));
    window.requestAnimationFrame = (f) => (++asked, ask(f));
    await new Promise((r) => setTimeout(r, 300));
    window.requestAnimationFrame = ask;
    return [sontraPage.playback.playing, sontraPage.playback.position,
            document.getElementById('play').textContent, sontraPage.looping, asked];
  });
  assert(!paused[0] && paused[1] > 0.6 && paused[2] === 'Play' && !paused[3] && paused[4] === 0,
         `pause: ${paused}`);
  // The scale's notes start every 0.4 s or so: after a seek the notes from there on sound.
  const soundsFrom = async (t) => page.waitForFunction((t) => {
    const p = sontraPage.playback;
    return p.playing && p.position > t + 0.9 && heard.some((h) => h.run === p.run && h.at >= t - 1e-6) &&
           p.synth.voices.length > 0;
  }, { timeout: 20000 }, t);
  // A forward seek while playing.
  await page.click('#play');
  await page.evaluate(() => sontraPage.seekTo(4));
  await soundsFrom(4);
  // Seek, pause, play.
  await page.evaluate(() => sontraPage.seekTo(2));
  await page.waitForFunction(() => sontraPage.playback.position < 3);
  await page.evaluate(() => sontraPage.playback.pause());
  await page.click('#play');
  await soundsFrom(2);
  // Seeks one over another, as a dragged slider makes them: they take turns, the position ends
  // at the last, and no note of the run that follows is scheduled twice.
  await page.evaluate(() => {
    const p = sontraPage.playback, seekOne = p.seek.bind(p);
    window.seeks = { now: 0, most: 0 };
    p.seek = async (t) => {
      seeks.most = Math.max(seeks.most, ++seeks.now);
      try {
        return await seekOne(t);
      } finally {
        --seeks.now;
      }
    };
    const seek = document.getElementById('seek');
    for (const t of [1, 5, 3, 0.5, 2.5, 1.2]) {
      seek.value = String(t);
      seek.dispatchEvent(new Event('input'));
    }
  });
  await soundsFrom(1.2);
  const twice = await page.evaluate(() => {
    const p = sontraPage.playback, mine = heard.filter((h) => h.run === p.run);
    const seen = new Set(), dup = [];
    for (const h of mine) {
      const k = `${h.key}@${h.at.toFixed(4)}`;
      if (seen.has(k)) dup.push(k);
      seen.add(k);
    }
    return { dup, first: Math.min(...mine.map((h) => h.at)), most: seeks.most };
  });
  assert.deepStrictEqual(twice.dup, [], 'notes scheduled twice');
  assert.strictEqual(twice.most, 1, 'seeks at once');
  assert(twice.first >= 1.2 - 1e-6 && twice.first < 2, `the run after the seeks starts at ${twice.first}`);
  // The slider tells its position as a time.
  const valuetext = await page.$eval('#seek', (e) => e.getAttribute('aria-valuetext'));
  assert.match(valuetext, /^\d+(\.\d)? seconds? of 6\.\d seconds$/);
  await page.evaluate(() => sontraPage.playback.pause());
  return page;
};

// Real instruments: the sound font player loads only when asked. A file that is no sound font is
// refused with its reason. Debian's timgm6mb chosen from disk, the page's OfflineAudioContext
// render of two examples through it against snt render's with the same font: envelope and
// chroma (tests/web/audio.js), each render's score the lower of the two; in the same comparison
// the negative controls (the built-in synth's render, and the sound font's a semitone up and
// 50 ms late) fall below the threshold by MARGIN at least; pitch bend and a note on of velocity 0,
// which those songs do not have. Then in the page: playing, seeking, pausing and switching
// synths while playing; a sound font dropped with a song; over http the sound font that the
// site offers (scripts/web.sh --gm-soundfont); and over http where no worklet is given, a word.
//
// The threshold: over the five examples and eight openmsx songs the page's render scored 0.988
// to 1.000 against snt render's (the same FluidSynth, 2.4.6 here and Debian's 2.3 there: their
// reverb and chorus differ a little, and one song of short notes, smpte25, loses most), while
// the controls scored at most 0.37 a semitone up, 0.95 late (sysexreset, whose arpeggio is held
// under a pedal) and 0.94 through the built-in synth (smpte25's sine-like tune); on the two songs
// of this test at most 0.74. 0.97 lies between, and every control here must fall 0.15 below it.
const THRESHOLD = 0.97, MARGIN = 0.15;
cases.soundfont = async (b) => {
  const font = execFileSync('dpkg', ['-L', 'timgm6mb-soundfont']).toString().split('\n')
    .find((f) => /\.sf2$/i.test(f));
  assert(font && fs.existsSync(font), 'Debian\'s timgm6mb-soundfont is not installed');
  const page = await openPage(b);
  const fontScripts = () => page.requests.filter((u) => /\/soundfont(-gm)?\.js$/.test(u)).map((u) => path.basename(u));
  const sound = () => page.evaluate(() => ({
    value: document.getElementById('sound').value,
    options: [...document.getElementById('sound').options].map((o) => o.value),
    status: document.getElementById('sound-status').textContent,
    bad: document.getElementById('sound-status').classList.contains('bad'),
    loaded: typeof window.SontraFontSynth,
  }));
  assert.deepStrictEqual(await sound(), { value: 'builtin', options: ['builtin', 'offered'], bad: false,
    loaded: 'undefined', status: (await sound()).status }, 'the built-in synth, first');
  assert.deepStrictEqual(fontScripts(), [], 'the sound font player before it is asked for');
  const choose = async (file) => {
    await (await page.$('#soundfont')).uploadFile(file);
    await page.waitForFunction(() => !/\.\.\.$/.test(document.getElementById('sound-status').textContent),
                               { timeout: 30000 });
    return sound();
  };
  // A file that is no sound font.
  const notFont = path.join(args.work, 'notes.sf2');
  fs.writeFileSync(notFont, 'These are my notes, not a sound font.\n');
  assert.deepStrictEqual(await choose(notFont), { value: 'builtin', options: ['builtin', 'offered'], bad: true,
    loaded: 'function', status: 'notes.sf2: not a SoundFont (.sf2) file. The built-in synth plays.' });
  assert.deepStrictEqual(fontScripts(), ['soundfont.js']);
  const chosen = await choose(font);
  assert.deepStrictEqual([chosen.value, chosen.options, chosen.bad, chosen.status],
                         ['file-2', ['builtin', 'offered', 'file-2'], false,
                          `${path.basename(font)}: the song plays through FluidSynth with this sound font.`]);

  // The renders: the page's through the sound font and its controls, snt render's.
  const rate = 44100;
  for (const name of ['Two Tracks Tempo.mid', 'waltz.mid']) {
    const wav = path.join(args.work, base(name) + '.wav');
    execFileSync(args.snt, ['render', '-q', '--soundfont', font, '--rate', String(rate), example(name), wav]);
    const theirs = audio.wavMono(fs.readFileSync(wav));
    const renders = await page.evaluate(async (midi, seconds, rate) => {
      const { bytes } = await sontra.convert(new Uint8Array(midi));
      const player = await sontra.open(bytes);
      const all = await player.read();
      await player.close();
      // Each as 16-bit mono PCM in base64.
      const render = async (synth, shift, transpose) => {
        const ctx = new OfflineAudioContext(2, Math.round(seconds * rate), rate);
        const s = synth === 'font' ? await SontraFontSynth.create(ctx, sontraPage.font.bytes) : new SontraSynth(ctx);
        for (let i = 0; i < all.times.length; ++i) {
          let m = all.data.subarray(all.offsets[i], all.offsets[i + 1]);
          if (transpose && (m[0] & 0xE0) === 0x80 && (m[0] & 15) !== 9) m = [m[0], m[1] + transpose, m[2]];
          s.message(m, all.times[i] + shift);
        }
        if (s.sync) await s.sync();
        const out = await ctx.startRendering();
        const l = out.getChannelData(0), r = out.getChannelData(1), pcm = new Int16Array(l.length);
        for (let i = 0; i < l.length; ++i) pcm[i] = Math.max(-32768, Math.min(32767, Math.round((l[i] + r[i]) * 16384)));
        const u8 = new Uint8Array(pcm.buffer);
        let text = '';
        for (let i = 0; i < u8.length; i += 32768) text += String.fromCharCode(...u8.subarray(i, i + 32768));
        return btoa(text);
      };
      return { font: await render('font', 0, 0), builtin: await render('builtin', 0, 0),
               semitone: await render('font', 0, 1), late: await render('font', 0.05, 0) };
    }, [...fs.readFileSync(example(name))], theirs.length / rate, rate);
    const want = audio.features(theirs, rate), scores = {};
    for (const [k, pcm] of Object.entries(renders)) {
      const bytes = Buffer.from(pcm, 'base64'), x = new Float32Array(bytes.length / 2);
      for (let i = 0; i < x.length; ++i) x[i] = bytes.readInt16LE(2 * i) / 32768;
      assert.strictEqual(x.length, theirs.length, `${name}: ${k}'s length`);
      scores[k] = audio.compare(want, audio.features(x, rate));
    }
    console.log(`${name} against snt render: ` + Object.entries(scores).map(([k, s]) =>
      `${k} ${s.score.toFixed(3)} (envelope ${s.envelope.toFixed(3)}, chroma ${s.chroma.toFixed(3)})`).join('; '));
    assert(scores.font.score >= THRESHOLD, `${name}: the sound font's render scores ${scores.font.score}`);
    for (const k of ['builtin', 'semitone', 'late'])
      assert(scores[k].score <= THRESHOLD - MARGIN, `${name}: the control ${k} scores ${scores[k].score}`);
  }

  // Messages the songs above may not have: pitch bend up a semitone at 0.5 s (the default range
  // is two), a note ended at 1.5 s by a note on of velocity 0.
  const bend = await page.evaluate(async () => {
    const rate = 22050, ctx = new OfflineAudioContext(1, rate * 3, rate);
    const s = await SontraFontSynth.create(ctx, sontraPage.font.bytes);
    s.message([0xC0, 73], 0); // a flute: nearly a sine
    s.message([0x90, 69, 100], 0.05);
    s.message([0xE0, 0x00, 0x60], 0.5);
    s.message([0x90, 69, 0], 1.5);
    await s.sync();
    const x = (await ctx.startRendering()).getChannelData(0);
    const power = (f, a, b) => {
      const k = 2 * Math.cos(2 * Math.PI * f / rate);
      let s1 = 0, s2 = 0;
      for (let i = Math.round(a * rate); i < Math.round(b * rate); ++i) [s1, s2] = [x[i] + k * s1 - s2, s1];
      return s1 * s1 + s2 * s2 - k * s1 * s2;
    };
    const rms = (a, b) => Math.sqrt(x.slice(a * rate, b * rate).reduce((s, v) => s + v * v, 0) / ((b - a) * rate));
    const hz = (key) => 440 * 2 ** ((key - 69) / 12);
    return { before: power(hz(69), 0.2, 0.45) / power(hz(70), 0.2, 0.45),
             bent: power(hz(70), 0.7, 1.4) / Math.max(power(hz(69), 0.7, 1.4), power(hz(67), 0.7, 1.4)),
             held: rms(1.0, 1.4), after: rms(2.6, 3) };
  });
  assert(bend.before > 10 && bend.bent > 10, `pitch bend: ${JSON.stringify(bend)}`);
  assert(bend.held > 0.01 && bend.after < bend.held / 100, `a note on of velocity 0: ${JSON.stringify(bend)}`);

  // Playing in the page through the sound font: what it plays is heard at its output.
  await convertFiles(page, [example('Two Tracks Tempo.mid')]);
  await page.waitForFunction(() => sontraPage.playback && sontraPage.roll.song);
  await page.evaluate(() => {
    // The loudest sample of the last 2048 at each output.
    window.taps = new Map();
    window.level = (node) => {
      if (!taps.has(node)) {
        const a = node.context.createAnalyser();
        a.fftSize = 2048;
        node.connect(a);
        taps.set(node, a);
      }
      const x = new Float32Array(2048);
      taps.get(node).getFloatTimeDomainData(x);
      return Math.max(...x.map(Math.abs));
    };
    const fontOutput = sontraPage.font.synth.output;
    window.fontLevel = () => level(fontOutput);
    window.builtinLevel = () => level(sontraPage.playback.builtin.master);
  });
  assert(await page.evaluate(() => sontraPage.playback.synth === sontraPage.font.synth), 'the song plays through the font');
  await page.click('#play');
  await page.waitForFunction(() => sontraPage.playback.playing && sontraPage.playback.position > 0.5 && fontLevel() > 0.02,
                             { timeout: 20000 });
  // A seek while playing: the notes from there sound.
  await page.evaluate(() => sontraPage.seekTo(9));
  await page.waitForFunction(() => sontraPage.playback.position > 9.3 && fontLevel() > 0.02, { timeout: 20000 });
  // Paused: the font falls silent (its reverb dies away), and nothing plays later of what was sent.
  await page.click('#play');
  await page.waitForFunction(() => fontLevel() < 1e-4, { timeout: 10000 });
  await sleep(1500);
  const after = await page.evaluate(() => fontLevel());
  assert(after < 1e-4, `sound after the pause: ${after}`);
  // Switched while playing: the built-in synth goes on from where the song is, the font falls
  // silent; and back.
  await page.click('#play');
  await page.waitForFunction(() => fontLevel() > 0.02, { timeout: 20000 });
  await page.select('#sound', 'builtin');
  await page.waitForFunction(() => {
    const p = sontraPage.playback;
    return p.synth === p.builtin && p.playing && p.builtin.voices.length > 0 && builtinLevel() > 0.01 &&
           fontLevel() < 1e-4 && sontraPage.font === null;
  }, { timeout: 20000 });
  await page.select('#sound', 'file-2');
  await page.waitForFunction(() => {
    const p = sontraPage.playback;
    return sontraPage.font && p.synth === sontraPage.font.synth && p.playing && fontLevel() > 0.02;
  }, { timeout: 20000 });
  await page.evaluate(() => sontraPage.playback.pause());
  // A switch while play() is still reading up to where the song starts: it goes on from there.
  const early = await page.evaluate(async () => {
    const p = sontraPage.playback;
    await sontraPage.seekTo(3);
    const started = p.play();
    await new Promise((r) => {
      const wait = () => (p.playing ? r() : setTimeout(wait, 0));
      wait();
    });
    await sontraPage.useBuiltin();
    await started;
    await new Promise((r) => setTimeout(r, 300));
    const out = { synth: p.synth === p.builtin, playing: p.playing, position: p.position };
    p.pause();
    return out;
  });
  assert(early.synth && early.playing && early.position > 3 && early.position < 4, `a switch at the start: ${JSON.stringify(early)}`);
  await page.select('#sound', 'file-2');
  await page.waitForFunction(() => sontraPage.font && sontraPage.playback.synth === sontraPage.font.synth);

  // A sound font dropped with a song: the song converts, the font plays.
  await page.evaluate((midi) => {
    const dt = new DataTransfer();
    dt.items.add(new File([new Uint8Array(midi)], 'dropped.mid'));
    dt.items.add(new File([sontraPage.font.bytes], 'dropped.sf2'));
    document.getElementById('drop').dispatchEvent(new DragEvent('drop', { bubbles: true, cancelable: true, dataTransfer: dt }));
  }, [...fs.readFileSync(example('waltz.mid'))]);
  await page.waitForFunction(() => sontraPage.font && sontraPage.font.name === 'dropped.sf2' && sontraPage.font.synth &&
                                   sontraPage.rows.some((row) => row.name === 'dropped.mid' && row.state === 'done'),
                             { timeout: 20000 });
  const dropped = await page.evaluate(() => ({ rows: sontraPage.rows.map((r) => r.name),
    value: document.getElementById('sound').value, synths: sontraPage.fonts.filter((f) => f.synth).map((f) => f.name) }));
  assert.deepStrictEqual(dropped, { rows: ['Two Tracks Tempo.mid', 'dropped.mid'], value: 'file-3',
                                    synths: ['dropped.sf2'] }, 'one sound font in the synthesizer');
  assert.deepStrictEqual(page.errors, []);
  await page.close();

  // Over http, the sound font the site offers: read only when chosen, from the site alone.
  const server = await serve(args.site);
  try {
    const p = await openPage(b, server.url + 'index.html');
    const fetched = () => p.requests.map((u) => new URL(u)).filter((u) => u.protocol !== 'data:' && u.protocol !== 'blob:');
    assert(fetched().every((u) => !/soundfont/.test(u.pathname)), 'a sound font script before it is chosen');
    await p.select('#sound', 'offered');
    await p.waitForFunction(() => sontraPage.font && sontraPage.font.synth, { timeout: 30000 });
    const status = await p.$eval('#sound-status', (e) => e.textContent);
    assert.strictEqual(status, 'TimGM6mb.sf2: the song plays through FluidSynth with this sound font.');
    assert.deepStrictEqual(fetched().filter((u) => /soundfont/.test(u.pathname)).map((u) => u.pathname),
                           ['/soundfont.js', '/soundfont-gm.js']);
    assert.deepStrictEqual(fetched().filter((u) => u.origin !== new URL(server.url).origin).map(String), []);
    assert.strictEqual(await p.evaluate(() => sontraPage.font.bytes.byteLength), fs.statSync(font).size);
    await convertFiles(p, [example('SCALE.MID')]);
    await p.waitForFunction(() => sontraPage.playback);
    await p.click('#play');
    await p.waitForFunction(() => {
      const x = new Float32Array(2048), a = sontraPage.font.synth.ctx.createAnalyser();
      window.tap = window.tap || (sontraPage.font.synth.output.connect(a), a);
      window.tap.getFloatTimeDomainData(x);
      return Math.max(...x.map(Math.abs)) > 0.02;
    }, { timeout: 20000 });
    await p.evaluate(() => sontraPage.playback.pause());
    assert.deepStrictEqual(p.errors, []);
    await p.close();
    // Over plain http from a name of no secure origin the browser has no worklet: the page says
    // so before it reads the sound font, and the built-in synth plays.
    const insecure = await openPage(b, server.url.replace('127.0.0.1', 'sontra.test') + 'index.html');
    await insecure.select('#sound', 'offered');
    await insecure.waitForFunction(() => document.getElementById('sound-status').classList.contains('bad'));
    assert.deepStrictEqual(await insecure.evaluate(() => [document.getElementById('sound').value,
      document.getElementById('sound-status').textContent, sontraPage.fonts[0].bytes, window.isSecureContext]),
    ['builtin', 'TimGM6mb.sf2: this browser plays a sound font only on a page opened from disk or served over ' +
     'https (it has no AudioWorklet here). The built-in synth plays.', null, false]);
    assert(!insecure.requests.some((u) => u.endsWith('/soundfont-gm.js')), 'the sound font read all the same');
    assert.deepStrictEqual(insecure.errors, []);
    await insecure.close();
  } finally {
    server.close();
  }
  return null;
};

// The page at a phone's width: every file a card, nothing wider than the viewport, each row's
// reason and link on the screen, a failed file with only what is known, the status counting
// converted and failed; and at the widths around where the cards begin, nothing off-screen
// either.
cases.phone = async (b) => {
  const bad = path.join(args.work, 'a-file-with-a-rather-long-name-that-is-not-a-song-at-all.mid');
  fs.writeFileSync(bad, 'not a song');
  const files = [example('waltz.mid'), bad, chugga || example('SCALE.MID'), example('Two Tracks Tempo.mid')];
  for (const viewport of [{ width: 390, height: 844, deviceScaleFactor: 2, isMobile: true, hasTouch: true },
                          { width: 959, height: 800 }, { width: 960, height: 800 }, { width: 1280, height: 800 }]) {
    const page = await openPage(b, undefined, viewport);
    await convertFiles(page, files);
    await sleep(200);
    const layout = await page.evaluate(() => {
      const vw = document.documentElement.clientWidth;
      // (What is clipped to nothing, for screen readers alone, is not on the screen.)
      const clipped = (e) => {
        for (; e; e = e.parentElement) if (getComputedStyle(e).clip !== 'auto') return true;
        return false;
      };
      const wide = [...document.querySelectorAll('body *')].filter((e) => {
        const r = e.getBoundingClientRect();
        return r.width && (r.right > vw + 0.5 || r.left < -0.5) && !clipped(e);
      }).map((e) => e.id || e.className || e.tagName);
      const rows = sontraPage.rows.map((r) => {
        // On the screen, whole: inside the viewport and inside every box that clips it.
        const on = (e) => {
          if (!e) return null;
          const b = e.getBoundingClientRect();
          if (!(b.width > 0 && b.height > 0 && b.left >= 0 && b.right <= vw) ||
              getComputedStyle(e).visibility === 'hidden') return false;
          for (let a = e.parentElement; a; a = a.parentElement) {
            const s = getComputedStyle(a);
            if (s.overflowX === 'visible' && s.overflowY === 'visible') continue;
            const r = a.getBoundingClientRect();
            if (b.left < r.left - 1 || b.right > r.right + 1 || b.top < r.top - 1 || b.bottom > r.bottom + 1)
              return false;
          }
          return true;
        };
        const shownCells = Object.entries(r.cells).filter(([, c]) => c.getClientRects().length)
          .map(([k]) => k);
        return { name: r.name, link: on(r.el.querySelector('a[download]')), reason: on(r.el.querySelector('.reason')),
                 state: on(r.el.querySelector('.state')), cells: shownCells };
      });
      return { scroll: document.documentElement.scrollWidth, vw, wide, rows,
               cards: getComputedStyle(document.querySelector('.head')).position === 'absolute',
               status: document.getElementById('status').textContent };
    });
    const label = `at ${viewport.width}`;
    assert.deepStrictEqual(layout.wide, [], `${label}: wider than the viewport`);
    assert(layout.scroll <= layout.vw, `${label}: the page scrolls sideways (${layout.scroll} > ${layout.vw})`);
    assert.strictEqual(layout.cards, viewport.width < 960, `${label}: cards`);
    for (const r of layout.rows) {
      if (r.name === path.basename(bad)) {
        assert.strictEqual(r.reason, true, `${label}: the reason on screen`);
        if (layout.cards) assert.deepStrictEqual(r.cells, ['name', 'midi', 'output'], `${label}: only what is known`);
      } else {
        assert.strictEqual(r.link, true, `${label}: ${r.name}'s link on screen`);
        if (layout.cards) assert(r.state, `${label}: ${r.name}'s state`);
      }
    }
    assert.strictEqual(layout.status, '3 converted, 1 failed', label);
    assert.deepStrictEqual(page.errors, []);
    await page.close();
  }
  return null;
};

// Many files at once: each converts (as snt convert does), the counts and the status follow,
// and the zip holds them all. (The time it takes is bench.js's to measure.)
cases.many = async (b) => {
  const dir = path.join(args.work, 'many');
  fs.mkdirSync(dir, { recursive: true });
  execFileSync(args.midigen, ['examples', dir]);
  const seeds = fs.readdirSync(dir).map((f) => fs.readFileSync(path.join(dir, f)))
    .filter((bytes) => bytes.subarray(0, 4).toString() === 'MThd');
  const named = [];
  for (let i = 0; i < 500; ++i) named.push([`song ${String(i).padStart(3, '0')}.mid`, seeds[i % seeds.length]]);
  const page = await openPage(b);
  const rows = await addNamed(page, named);
  assert.strictEqual(rows.length, 500);
  const failed = rows.filter((r) => r.failed).length;
  assert.strictEqual(await page.$eval('#status', (e) => e.textContent),
                     `${500 - failed} converted` + (failed ? `, ${failed} failed` : ''));
  const seedsOut = native(fs.readdirSync(dir).map((f) => path.join(dir, f)), GM, path.join(args.work, 'native'));
  const bySha = new Set(Object.values(seedsOut).map((o) => sha(o)));
  assert(rows.filter((r) => !r.failed).every((r) => bySha.has(r.sha)));
  const zipped = await downloadZip(page);
  assert.strictEqual(Object.keys(zipped).length, 500 - failed + 1);
  return page;
};

// The page's size; keyboard access with a visible focus; the roll's and the drop zone's
// manners; both themes; the settings kept across a reload; nothing asked of any network; the
// screenshots after converting a song.
cases.page = async (b) => {
  // Every file the page fetches before the user does anything is in the site (the workers are
  // made from the library's script): all of them together under 1 MB, the whole site but the
  // sound font player and the sound font it offers, which load only when asked for.
  const onRequest = ['soundfont.js', 'soundfont-gm.js'];
  let total = 0;
  const later = {};
  for (const f of fs.readdirSync(args.site)) {
    const size = fs.statSync(path.join(args.site, f)).size;
    if (onRequest.includes(f)) later[f] = size;
    else total += size;
  }
  assert(total <= 1 << 20, `the page is ${total} bytes`);
  assert(later['soundfont.js'], 'no sound font player in the site');
  const page = await openPage(b);
  const fetched = page.requests.filter((u) => u.startsWith('file://')).map((u) => path.basename(new URL(u).pathname));
  for (const f of fetched) {
    assert(fs.existsSync(path.join(args.site, f)), `fetched ${f} from outside the site`);
    assert(!onRequest.includes(f), `fetched ${f} before it was asked for`);
  }
  console.log(`the page: ${total} bytes, fetched ${fetched.join(' ')}; on request: ` +
              Object.entries(later).map(([f, n]) => `${f} ${n} bytes`).join(', '));
  // Tab reaches the file chooser first; its box shows the focus.
  await page.keyboard.press('Tab');
  const focus = await page.evaluate(() => {
    const a = document.activeElement;
    return { id: a.id, outline: getComputedStyle(a.closest('.drop')).outlineStyle };
  });
  assert.deepStrictEqual(focus, { id: 'files', outline: 'solid' });
  // Then the settings, by keys alone.
  await page.keyboard.press('Tab');
  assert.strictEqual(await page.evaluate(() => document.activeElement.name), 'compliancy');
  await page.select('select[name=compliancy]', 'xg');
  await page.select('select[name=compression]', 'on');
  await page.reload({ waitUntil: 'load' });
  await page.waitForSelector('form[data-ready]');
  assert.deepStrictEqual(await page.evaluate(() => [document.forms.settings.compliancy.value,
    document.forms.settings.compression.value]), ['xg', 'on']);
  await page.select('select[name=compliancy]', 'gm');
  // The roll is an interactive widget, not a picture; the drop zone stays lit while files are
  // dragged over its children.
  const manners = await page.evaluate(() => {
    const c = document.getElementById('roll'), drop = document.getElementById('drop');
    const fire = (type, target) => target.dispatchEvent(new DragEvent(type, { bubbles: true, cancelable: true }));
    const lit = [];
    fire('dragenter', drop);
    fire('dragenter', drop.querySelector('span'));
    fire('dragleave', drop);
    lit.push(drop.classList.contains('over'));
    fire('dragenter', drop.querySelector('label'));
    fire('dragleave', drop.querySelector('span'));
    lit.push(drop.classList.contains('over'));
    fire('dragleave', drop.querySelector('label'));
    lit.push(drop.classList.contains('over'));
    return { role: c.getAttribute('role'), focusable: c.tabIndex === 0, lit };
  });
  assert.deepStrictEqual(manners, { role: 'application', focusable: true, lit: [true, true, false] });
  // Light and dark: the text stands out from its background either way.
  const colours = {};
  for (const scheme of ['light', 'dark']) {
    await page.emulateMediaFeatures([{ name: 'prefers-color-scheme', value: scheme }]);
    colours[scheme] = await page.evaluate(() => {
      const s = getComputedStyle(document.documentElement);
      return [s.backgroundColor, s.color];
    });
  }
  const lum = (c) => {
    const [r, g, bb] = c.match(/\d+/g).map(Number).map((v) => {
      v /= 255;
      return v <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4;
    });
    return 0.2126 * r + 0.7152 * g + 0.0722 * bb;
  };
  const contrast = ([bg, fg]) => (Math.max(lum(bg), lum(fg)) + 0.05) / (Math.min(lum(bg), lum(fg)) + 0.05);
  assert.notDeepStrictEqual(colours.light, colours.dark);
  for (const s of ['light', 'dark']) assert(contrast(colours[s]) > 7, `${s}: contrast ${contrast(colours[s])}`);
  await page.close();

  // The screenshots, of the whole page at the width of a desktop and of a phone, in both
  // themes.
  const song = chugga || example('waltz.mid');
  const bad = path.join(args.work, 'notes.mid');
  fs.writeFileSync(bad, 'These are my notes, not a song.\n');
  const desktop = { width: 1280, height: 800 };
  const phone = { width: 390, height: 844, deviceScaleFactor: 2, isMobile: true, hasTouch: true };
  const shots = [['web-desktop.png', desktop, 'light'], ['web-desktop-dark.png', desktop, 'dark'],
                 ['web-phone.png', phone, 'dark'], ['web-phone-light.png', phone, 'light']];
  for (const [name, viewport, scheme] of shots) {
    const p = await openPage(b, undefined, viewport);
    await p.emulateMediaFeatures([{ name: 'prefers-color-scheme', value: scheme }]);
    await setSettings(p, { compression: 'on' });
    const rows = await convertFiles(p, [song, example('waltz.mid'), bad]);
    assert.deepStrictEqual(rows.map((r) => r.failed), [false, false, true]);
    await p.waitForFunction(() => sontraPage.roll.song && sontraPage.playback);
    await p.evaluate(() => sontraPage.roll.zoom(0.5));
    await sleep(300);
    const file = path.join(args.work, name);
    await p.screenshot({ path: file, fullPage: true });
    if (args.docs) fs.copyFileSync(file, path.join(args.docs, name));
    assert.deepStrictEqual(p.errors, []);
    const foreign = p.requests.filter((u) => !u.startsWith('file://') && !u.startsWith('blob:') && !u.startsWith('data:'));
    assert.deepStrictEqual(foreign, [], 'requests beyond the page');
    await p.close();
  }
  // The player playing through the sound font the site offers.
  const p = await openPage(b, undefined, desktop);
  await p.emulateMediaFeatures([{ name: 'prefers-color-scheme', value: 'light' }]);
  await convertFiles(p, [song]);
  await p.waitForFunction(() => sontraPage.roll.song && sontraPage.playback);
  await p.select('#sound', 'offered');
  await p.waitForFunction(() => sontraPage.font && sontraPage.font.synth, { timeout: 30000 });
  await p.evaluate(() => sontraPage.roll.zoom(0.5));
  await p.evaluate(() => sontraPage.seekTo(12));
  await p.click('#play');
  await p.waitForFunction(() => sontraPage.playback.position > 14, { timeout: 20000 });
  await p.click('#play');
  await sleep(300);
  const file = path.join(args.work, 'web-soundfont.png');
  await (await p.$('#look')).screenshot({ path: file });
  if (args.docs) fs.copyFileSync(file, path.join(args.docs, 'web-soundfont.png'));
  assert.deepStrictEqual(p.errors, []);
  await p.close();
  return null;
};

// A damaged file's row is marked with its warnings, which a click lists as snt convert gives
// them; Check lists what snt check finds, for a MIDI file and for an event file; a clean file
// has no mark, and its check finds nothing.
cases.warnings = async (b) => {
  const page = await openPage(b);
  // Two tracks announced, one there, cut inside its last note.
  const track = [];
  for (let i = 0; i < 4; ++i) track.push(24, 0x90, 60 + i, 90, 24, 0x80, 60 + i, 0);
  track.push(0, 0xFF, 0x2F, 0);
  const be32 = (n) => [n >>> 24, (n >>> 16) & 255, (n >>> 8) & 255, n & 255];
  const cut = [...Buffer.from('MThd'), ...be32(6), 0, 1, 0, 2, 0, 96,
               ...Buffer.from('MTrk'), ...be32(track.length), ...track].slice(0, -6);
  const cutPath = path.join(args.work, 'cut.mid');
  fs.writeFileSync(cutPath, Buffer.from(cut));
  const snt = (cmd, file) => execFileSync(args.snt, [...cmd, file], { encoding: 'utf8' }).trim();
  const told = JSON.parse(snt(['convert', '-q', '--json', '-o', args.work], cutPath)).warnings;
  assert.strictEqual(told.length, 3);
  const rows = await convertFiles(page, [cutPath, example('SCALE.MID'), chugga || example('waltz.mid')]);
  assert.deepStrictEqual(rows[0].report.warnings.map((w) => [w.kind, w.track, w.offset, w.count, w.message]),
                         told.map((w) => [w.kind, w.track, w.offset, w.count, w.message]));
  const listed = async (name, which) => page.evaluate(async (name, which) => {
    const row = sontraPage.rows.find((r) => r.name === name);
    const until = (done) => new Promise((r) => {
      const wait = () => (done() ? r() : setTimeout(wait, 20));
      wait();
    });
    const open = () => row.el.querySelector('button.' + which).getAttribute('aria-expanded') === 'true';
    const items = () => [...row.el.querySelectorAll('ul.findings li')].map((li) => li.textContent);
    row.el.querySelector('button.' + which).click();
    await until(() => open() && items().length && items()[0] !== 'checking\u2026');
    const out = { mark: row.el.dataset.warnings || null, items: items() };
    row.el.querySelector('button.' + which).click();  // and closed again
    await until(() => !open() && !items().length);
    return out;
  }, name, which);
  const cutList = await listed('cut.mid', 'warnings');
  assert.strictEqual(cutList.mark, '3');
  assert.strictEqual(cutList.items.length, 3);
  assert(cutList.items[0].startsWith('track 1, byte 14: the track chunk\'s length reaches'), cutList.items[0]);
  assert(cutList.items[1].endsWith('the file ends inside an event; the rest of the track is lost'), cutList.items[1]);
  // Check: the same as snt check, the musical findings too.
  const checkOf = (file) => {
    try {
      return JSON.parse(snt(['check', '--json'], file)).findings;
    } catch (e) {
      return JSON.parse(e.stdout.trim()).findings;  // (exit 1: something found)
    }
  };
  for (const [file, name] of [[cutPath, 'cut.mid'], [chugga || example('waltz.mid'), path.basename(chugga || example('waltz.mid'))]]) {
    const want = checkOf(file);
    const got = await listed(name, 'check');
    assert.strictEqual(got.items.length, want.length, name + JSON.stringify(got.items));
    want.forEach((f, k) => assert(got.items[k].includes(f.message), `${name}: ${got.items[k]}`));
  }
  const clean = await listed('SCALE.MID', 'check');
  assert.deepStrictEqual(clean, { mark: null, items: ['nothing found'] });
  // An event file: the musical check alone, through window.sontra too.
  const sntPath = path.join(args.work, 'cut.snt');
  const found = await page.evaluate(async (bytes) => sontra.check(new Uint8Array(bytes)),
                                    [...fs.readFileSync(sntPath)]);
  assert.deepStrictEqual(found.map((f) => f.kind), checkOf(sntPath).map((f) => f.kind));
  assert.deepStrictEqual(found.map((f) => f.kind), ['note_held']);
  await page.screenshot({ path: path.join(args.work, 'warnings.png') });
  return page;
};

(async () => {
  if (!cases[args.case]) {
    console.error(`unknown case ${args.case}`);
    process.exit(2);
  }
  const b = await browser();
  let ok = false;
  try {
    const page = await cases[args.case](b);
    if (page) assert.deepStrictEqual(page.errors, [], 'errors on the page');
    ok = true;
  } catch (e) {
    console.error(e && e.stack || e);
  } finally {
    await b.close();
  }
  console.log(ok ? `${args.case}: ok` : `${args.case}: FAILED`);
  process.exit(ok ? 0 : 1);
})();
