// The page in headless chromium, one group of cases a run:
//
//   node browser_test.js CASE --site DIR --snt SNT --midigen MIDIGEN
//                             --work DIR --chromium CHROMIUM [--docs DIR]
//
// CASE: bytes (the page writes what snt convert writes), progress (a 50 MB file converts while
// the page keeps drawing), failures (bad files get their reasons, the others still convert;
// served over http), roll (the canvas against snt roll's picture), synth (an offline render of
// a scale), page (size, keyboard, themes, remembered settings, and the screenshots; --docs
// DIR writes them there too).
'use strict';
const assert = require('assert');
const crypto = require('crypto');
const fs = require('fs');
const http = require('http');
const os = require('os');
const path = require('path');
const { execFileSync } = require('child_process');

const root = path.resolve(__dirname, '..', '..');
const puppeteer = require(path.join(root, 'web', 'node_modules', 'puppeteer-core'));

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
const sha = (bytes) => crypto.createHash('sha256').update(bytes).digest('hex');
const base = (f) => path.basename(f).replace(/\.[^.]*$/, '');

// snt convert's outputs for the files under the settings, by the name of the input.
function native(files, settings, dir) {
  fs.mkdirSync(dir, { recursive: true });
  execFileSync(args.snt, ['convert', '-q', '--compliancy', settings.compliancy, '--compression',
    settings.compression, '--keep', settings.keep, '--sysex', settings.sysex, '-o', dir, ...files]);
  const out = {};
  for (const f of files) out[path.basename(f)] = fs.readFileSync(path.join(dir, base(f) + '.snt'));
  return out;
}

async function browser() {
  return puppeteer.launch({
    executablePath: args.chromium,
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--autoplay-policy=no-user-gesture-required',
           '--mute-audio'],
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
  // showRow(NAME): shows the row of that input on the roll, and waits until it is drawn.
  await page.evaluate(() => {
    window.showRow = async (name) => {
      const row = sontraPage.rows.find((r) => r.name === name);
      row.tr.querySelector('button').click();
      await new Promise((r) => {
        const wait = () => (sontraPage.shown === row && sontraPage.playback ? r() : setTimeout(wait, 20));
        wait();
      });
    };
  });
  return page;
}

async function setSettings(page, s) {
  for (const name of ['compliancy', 'compression', 'sysex', 'keep']) {
    if (s[name] !== undefined) await page.select(`select[name=${name}]`, s[name]);
  }
}

// Adds files through the file chooser and waits for every row to end (converted or failed);
// gives each row's cells and, for the converted ones, the SHA-256 and size of its download.
async function convertFiles(page, files, timeout = 120000) {
  const before = await page.evaluate(() => sontraPage.rows.length);
  const input = await page.$('#files');
  await input.uploadFile(...files);
  await page.waitForFunction((n) => {
    const rows = sontraPage.rows;
    return rows.length === n && rows.every((r) => r.tr.matches('.done, .failed'));
  }, { timeout, polling: 100 }, before + files.length);
  return page.evaluate(async (from) => {
    const hex = (buf) => [...new Uint8Array(buf)].map((b) => b.toString(16).padStart(2, '0')).join('');
    return Promise.all(sontraPage.rows.slice(from).map(async (r) => {
      const cells = [...r.tr.children].map((c) => c.textContent.trim());
      const a = r.tr.querySelector('a[download]');
      if (!a) return { name: r.name, cells, failed: true, reason: cells[8] };
      const data = await (await fetch(a.href)).arrayBuffer();
      return { name: r.name, cells, download: a.getAttribute('download'), size: data.byteLength,
               sha: hex(await crypto.subtle.digest('SHA-256', data)) };
    }));
  }, before);
}

const cases = {};

// Every example and openmsx song under the four compliancies, compression off and on, as snt
// convert writes them; the row's sizes; the zip of them all; window.sontra.convert itself.
cases.bytes = async (b) => {
  const page = await openPage(b);
  const files = [...examples, ...openmsx];
  let round = 0;
  for (const compliancy of ['none', 'gm', 'gs', 'xg']) {
    for (const compression of ['off', 'on']) {
      const s = { compliancy, compression, keep: compression === 'on' ? 'compressed' : 'smaller',
                  sysex: 'keep' };
      const want = native(files, s, path.join(args.work, `native-${++round}`));
      await setSettings(page, s);
      await page.click('#clear');
      const got = await convertFiles(page, files);
      for (const r of got) {
        const w = want[r.name];
        assert(!r.failed, `${r.name} (${compliancy}, ${compression}): ${r.reason}`);
        assert.strictEqual(r.sha, sha(w), `${r.name} (${compliancy}, compression ${compression})`);
        assert.strictEqual(r.download, base(r.name) + '.snt');
        const size = fs.statSync(files.find((f) => path.basename(f) === r.name)).size;
        assert.strictEqual(r.cells[4], size.toLocaleString('en-US'), `${r.name}: MIDI size`);
        assert.strictEqual(r.cells[compression === 'on' ? 6 : 5], w.length.toLocaleString('en-US'),
                           `${r.name}: output size`);
        assert.strictEqual(r.cells[7], compression === 'on' ? 'compressed' : 'uncompressed');
      }
    }
  }
  // The zip of the last round holds every file's bytes under its name.
  const downloads = path.join(args.work, 'downloads');
  fs.mkdirSync(downloads, { recursive: true });
  const cdp = await page.createCDPSession();
  await cdp.send('Browser.setDownloadBehavior', { behavior: 'allow', downloadPath: downloads });
  await page.click('#zip');
  const zipPath = path.join(downloads, 'sontra.zip');
  for (let i = 0; i < 600 && !fs.existsSync(zipPath); ++i) await new Promise((r) => setTimeout(r, 100));
  const fflate = require(path.join(root, 'web', 'node_modules', 'fflate'));
  const zipped = fflate.unzipSync(fs.readFileSync(zipPath));
  const last = native(files, { compliancy: 'xg', compression: 'on', keep: 'compressed', sysex: 'keep' },
                      path.join(args.work, 'native-zip'));
  assert.deepStrictEqual(Object.keys(zipped).sort(), files.map((f) => base(f) + '.snt').sort());
  for (const f of files) assert.strictEqual(sha(zipped[base(f) + '.snt']), sha(last[path.basename(f)]));
  // The library itself: options and report by the C API's names, and its errors.
  const song = openmsx[0] || examples[0];
  const r = await page.evaluate(async (bytes) => {
    const { bytes: out, report } = await sontra.convert(new Uint8Array(bytes), { compliancy: 2, sysex: 1 });
    // The library's words mean the same numbers; what it does not take is refused.
    const { bytes: byWords } = await sontra.convert(new Uint8Array(bytes),
                                                    { compliancy: 'GS', sysex: 'filter' });
    const refusals = [];
    for (const options of [{ compliancy: 'mt32' }, { compression: 'yes' }, { keep: 4 },
                           { colour: 'red' }]) {
      try {
        await sontra.convert(new Uint8Array(bytes), options);
        refusals.push(null);
      } catch (e) {
        refusals.push({ message: e.message, kind: e.kind });
      }
    }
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
             refusals, options: await sontra.options() };
  }, [...fs.readFileSync(song)]);
  const gs = native([song], { compliancy: 'gs', compression: 'off', keep: 'smaller', sysex: 'filter' },
                    path.join(args.work, 'native-api'))[path.basename(song)];
  assert.strictEqual(r.size, gs.length);
  assert.deepStrictEqual(Object.keys(r.report).sort(), ['compressedSize', 'format', 'keptCompressed',
    'lengthCapped', 'midiSize', 'seconds', 'tracks', 'uncompressedSize']);
  assert(r.sameByWords, 'the words convert as their numbers do');
  assert.deepStrictEqual(r.refusals, [
    { message: 'sontra: compliancy must be none, gm, gs or xg (or 0-3), not "mt32"', kind: 'invalid_argument' },
    { message: 'sontra: compression must be off or on (or 0-1), not "yes"', kind: 'invalid_argument' },
    { message: 'sontra: keep must be standard, smaller, compressed or uncompressed (or 0-3), not 4',
      kind: 'invalid_argument' },
    { message: 'sontra: no option "colour"', kind: 'invalid_argument' }]);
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
// snt convert's.
cases.progress = async (b) => {
  const big = path.join(args.work, 'big.mid');
  execFileSync(args.midigen, ['big', big, '--format', '1', '--tracks', '16', '--events', '15500000']);
  assert(fs.statSync(big).size >= 50e6);
  const page = await openPage(b);
  await setSettings(page, { compression: 'on', keep: 'compressed' });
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
  const want = native([big], { compliancy: 'gm', compression: 'on', keep: 'compressed', sysex: 'keep' },
                      path.join(args.work, 'native'));
  assert.strictEqual(row.sha, sha(want['big.mid']));
  // Frames came all along (a frozen page draws none), and the bar rose in many steps.
  assert(watch.frames >= 20, `${watch.frames} frames during the conversion`);
  const between = watch.values.filter((v) => v > 0 && v < 1);
  assert(between.length >= 5, `progress seen: ${watch.values.join(' ')}`);
  for (let i = 1; i < watch.values.length; ++i) assert(watch.values[i] > watch.values[i - 1]);
  console.log(`frames ${watch.frames}, progress steps ${watch.values.length}`);
  return page;
};

// Bad files among good ones, from a static server: each bad one's row gives the library's
// reason, the others convert (a file cut inside a track converts as snt convert converts it);
// event files open, and a damaged one says so.
cases.failures = async (b) => {
  const dir = path.join(args.work, 'in');
  fs.mkdirSync(dir, { recursive: true });
  const waltz = fs.readFileSync(path.join(root, 'examples', 'waltz.mid'));
  const write = (name, bytes) => (fs.writeFileSync(path.join(dir, name), bytes), path.join(dir, name));
  const format2 = Buffer.from([0x4d, 0x54, 0x68, 0x64, 0, 0, 0, 6, 0, 2, 0, 1, 0, 96]);
  const good = native([path.join(root, 'examples', 'waltz.mid')],
                      { compliancy: 'gm', compression: 'off', keep: 'smaller', sysex: 'keep' },
                      path.join(args.work, 'native-good'))['waltz.mid'];
  const files = [
    [write('notes.mid', 'These are my notes, not a song.\n'), 'not a MIDI file'],
    [write('empty.mid', ''), 'not a MIDI file'],
    [write('cut-header.mid', waltz.subarray(0, 10)), 'not a MIDI file'],
    [write('format2.mid', format2), 'MIDI format not supported'],
    [write('cut-track.mid', waltz.subarray(0, 300)), null],
    [path.join(root, 'examples', 'waltz.mid'), null],
    [write('waltz.snt', good), null],
    [write('damaged.snt', 'not an event file at all, but named as one'), 'not a SONTRA event file'],
    [write('cut.snt', good.subarray(0, good.length - 2)), null],
  ];
  const server = http.createServer((req, res) => {
    const f = path.join(args.site, decodeURIComponent(new URL(req.url, 'http://x').pathname));
    if (!f.startsWith(args.site) || !fs.existsSync(f) || fs.statSync(f).isDirectory()) {
      res.writeHead(404).end();
      return;
    }
    const types = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css' };
    res.writeHead(200, { 'content-type': types[path.extname(f)] || 'text/plain' });
    res.end(fs.readFileSync(f));
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  try {
    const page = await openPage(b, `http://127.0.0.1:${server.address().port}/index.html`);
    const rows = await convertFiles(page, files.map((f) => f[0]));
    const cutTrack = native([files[4][0]], { compliancy: 'gm', compression: 'off', keep: 'smaller',
                                            sysex: 'keep' }, path.join(args.work, 'native-cut'));
    files.forEach(([f, reason], i) => {
      const r = rows[i];
      if (reason) {
        assert(r.failed, `${f}: converted`);
        assert.strictEqual(r.reason, reason, path.basename(f));
      } else {
        assert(!r.failed, `${f}: ${r.reason}`);
      }
    });
    assert.strictEqual(rows[3].cells[1], '2', 'the format-2 row tells its format');
    assert.strictEqual(rows[4].sha, sha(cutTrack['cut-track.mid']));
    assert.strictEqual(rows[5].sha, sha(good));
    assert.strictEqual(rows[6].sha, sha(good), 'an event file is offered as it is');
    assert.strictEqual(rows[6].cells[1], 'event file');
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

// The roll at 1200x480 against snt roll's picture of the same file: every pixel from the top
// of the plot to the bottom of the change lane alike (the notes, the drum lane, the octave
// lines, the changes; the labels around them are the fonts' business); then zoomed in, the
// known notes of the scale in their channel's colour and the plot's background between them.
cases.roll = async (b) => {
  const songs = [path.join(root, 'examples', 'SCALE.MID'), path.join(root, 'examples', 'waltz.mid')];
  const drums = openmsx.find((f) => f.endsWith('chuggachugga.mid'));
  if (drums) songs.push(drums);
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
      return { size: [c.width, c.height, img.width, img.height], differ, first, compared,
               drums: roll.drumKeys.length };
    }, path.basename(song), [...fs.readFileSync(png)]);
    assert.deepStrictEqual(diff.size, [1200, 480, 1200, 480]);
    assert(diff.compared > 400000);
    assert.strictEqual(diff.differ, 0, `${path.basename(song)}: ${diff.differ} pixels differ from snt roll's, first ${JSON.stringify(diff.first)}`);
    if (song === drums) assert(diff.drums > 0, 'no drum rows');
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
  assert.deepStrictEqual(z.d4, shade(100));
  assert.deepStrictEqual(z.c4late, hex(z.plot));
  assert.deepStrictEqual(z.e4early, hex(z.plot));
  return page;
};

// The synth rendered offline: the scale, through the library's player, has each note's pitch in
// order and at its time, and silence after the last; pitch bend moves a note, volume 0 and the
// all-sound-off controller silence one, the drums make noise.
cases.synth = async (b) => {
  const page = await openPage(b);
  const scale = fs.readFileSync(path.join(root, 'examples', 'SCALE.MID'));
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

  // Playing in the page: the position moves on with the audio clock and notes sound, Space on
  // the roll pauses, a click's seek moves the position, and playing goes on from there.
  await convertFiles(page, [path.join(root, 'examples', 'SCALE.MID')]);
  await page.waitForFunction(() => sontraPage.playback);
  await page.click('#play');
  await page.waitForFunction(() => {
    const p = sontraPage.playback;
    return p.playing && p.position > 0.6 && p.synth.voices.length > 0;
  }, { timeout: 30000 });
  await page.focus('#roll');
  await page.keyboard.press('Space');
  const paused = await page.evaluate(() => [sontraPage.playback.playing, sontraPage.playback.position,
                                            document.getElementById('play').textContent]);
  assert(!paused[0] && paused[1] > 0.6 && paused[2] === 'Play', `pause: ${paused}`);
  await page.evaluate(() => sontraPage.roll.onseek(4));
  assert.strictEqual(await page.evaluate(() => sontraPage.playback.position), 4);
  await page.click('#play');
  await page.waitForFunction(() => sontraPage.playback.position > 4.2 && sontraPage.roll.playhead > 4,
                             { timeout: 30000 });
  return page;
};

// The page's size; keyboard access with a visible focus; both themes; the settings kept across
// a reload; nothing asked of any network; the screenshots after converting a song.
cases.page = async (b) => {
  let total = 0;
  for (const f of fs.readdirSync(args.site)) total += fs.statSync(path.join(args.site, f)).size;
  assert(total <= 1 << 20, `the page is ${total} bytes`);
  const page = await openPage(b);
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

  // The screenshots, of the whole page at the width of a desktop (light theme) and of a phone
  // (dark theme).
  const song = openmsx.find((f) => f.endsWith('chuggachugga.mid')) || path.join(root, 'examples', 'waltz.mid');
  const shots = [['web-desktop.png', { width: 1280, height: 800 }, 'light'],
                 ['web-phone.png', { width: 390, height: 844, deviceScaleFactor: 2, isMobile: true, hasTouch: true }, 'dark']];
  for (const [name, viewport, scheme] of shots) {
    const p = await openPage(b, undefined, viewport);
    await p.emulateMediaFeatures([{ name: 'prefers-color-scheme', value: scheme }]);
    await setSettings(p, { compression: 'on' });
    const rows = await convertFiles(p, [song, path.join(root, 'examples', 'waltz.mid')]);
    assert(rows.every((r) => !r.failed));
    await p.waitForFunction(() => sontraPage.roll.song && sontraPage.playback);
    await p.evaluate(() => sontraPage.roll.zoom(0.5));
    await new Promise((r) => setTimeout(r, 300));
    const file = path.join(args.work, name);
    await p.screenshot({ path: file, fullPage: true });
    if (args.docs) fs.copyFileSync(file, path.join(args.docs, name));
    assert.deepStrictEqual(p.errors, []);
    const foreign = p.requests.filter((u) => !u.startsWith('file://') && !u.startsWith('blob:') && !u.startsWith('data:'));
    assert.deepStrictEqual(foreign, [], 'requests beyond the page');
    await p.close();
  }
  return null;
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
