// Faults planted in the page, one at a time, each of which a case of browser_test.js must catch;
// by hand (not a test):
//
//   node tests/web/faults.js --site DIR --snt SNT --midigen MIDIGEN --work DIR --chromium CHROMIUM
//                            [--list] [FAULT...]
//
// For each fault (all, or those named): a copy of the site as scripts/web.sh built it, with one
// text of one of its files replaced, and the case that must catch it run against the copy. The
// run fails where a case lets its fault through, and where a fault's text is no longer in the
// site (the fault must then be planted anew). Each case is run once against the site itself
// first: a case that fails there proves nothing. --list prints the faults and their cases.
'use strict';
const fs = require('fs');
const path = require('path');
const { spawnSync } = require('child_process');

// [name, what goes wrong, the site's file, the text, its replacement, the case that catches it]
const FAULTS = [
  ['length-cell', 'the Length cell reads another field of the report', 'app.js',
   'v.length = clock(r.seconds);', 'v.length = clock(r.compressedSize / 1024);', 'bytes'],
  ['tracks-cell', 'the Tracks cell shows the format', 'app.js',
   "v.tracks = row.event ? '' : String(r.tracks);", "v.tracks = row.event ? '' : String(r.format);", 'bytes'],
  ['uncompressed-cell', 'the Uncompressed cell shows the MIDI size', 'app.js',
   'v.uncompressed = bytes(r.uncompressedSize);', 'v.uncompressed = bytes(r.midiSize);', 'bytes'],
  ['progress-stuck', "a 50 MB file's bar does not rise", 'app.js',
   '      row.bar.value = row.progress;\n', '', 'progress'],
  ['failed-fields', 'a failed file shows a header it never had (Format 0, Tracks 0)', 'app.js',
   "if (row.kind !== 'not_midi' && (r.format || r.tracks || row.kind === 'format_unsupported')) {",
   'if (true) {', 'failures'],
  ['status-failed', 'the status says nothing of the files that failed', 'app.js',
   'if (counts.failed) parts.push', 'if (false) parts.push', 'failures'],
  ['zip-case', 'two outputs of the same name in another case, one lost in the zip', 'app.js',
   "for (let k = 2; used.has(name.normalize('NFC').toLowerCase()); ++k)",
   'for (let k = 2; used.has(name); ++k)', 'zip'],
  ['zip-object', "the zip's entries from an object keyed by the outputs' names (__proto__)", 'app.js',
   'const entries = ready.map((r, i) => [names[i], r.out]);',
   'const box = {};\n    ready.forEach((r) => (box[r.sntName] = r.out));\n    const entries = Object.entries(box);', 'zip'],
  ['zip-backslash', 'backslashes stay in zip entry names', 'app.js',
   '/[\\u0000-\\u001f\\u007f-\\u009f/\\\\:*?"<>|]/g', '/[\\u0000-\\u001f\\u007f-\\u009f/:*?"<>|]/g', 'zip'],
  ['zip-dots', '".." stays in zip entry names', 'app.js', ".replace(/\\.{2,}/g, '_')", '', 'zip'],
  ['zip-devices', 'device names (CON, NUL) go into the zip as they are', 'app.js',
   "if (RESERVED.test(base.split('.')[0].trim())) base = '_' + base;", '', 'zip'],
  ['keep-enabled', 'Keep stays enabled with compression off', 'app.js',
   "form.elements.keep.disabled = s.compression !== 'on';", 'form.elements.keep.disabled = false;', 'settings'],
  ['stale-silent', 'rows made with other settings are not marked', 'app.js',
   '.other { display: inline; }', '.other { }', 'settings'],
  ['opened-form', 'an opened compressed event file is not said to be compressed', 'app.js',
   'keptCompressed: player.compressed };', 'keptCompressed: false };', 'settings'],
  ['opened-sizes', "an opened compressed event file shows its size as its uncompressed size", 'app.js',
   'uncompressedSize: player.uncompressedSize,', 'uncompressedSize: buffer.byteLength,', 'settings'],
  ['progress-unchecked', 'a progress that is not a function is taken', 'sontra.js',
   "if (progress !== null && progress !== undefined && typeof progress !== 'function') {",
   'if (false) {', 'api'],
  ['nan-null', 'a refusal names NaN "null"', 'sontra.js',
   "const describe = (v) => (typeof v === 'string' ? JSON.stringify(v)",
   "const describe = (v) => (typeof v !== 'object' ? JSON.stringify(v)", 'api', true],
  ['clear-playing', 'Clear leaves the song on the roll, playing', 'app.js',
   "    $('results').setAttribute('aria-rowcount', '1');\n    unshow();",
   "    $('results').setAttribute('aria-rowcount', '1');", 'clear'],
  ['clear-shown', 'after Clear a file added is not shown', 'app.js',
   '    ++showing;\n    shown = null;', '    ++showing;', 'clear'],
  ['clear-working', 'Clear during a conversion leaves it working', 'app.js',
   'if (counts.waiting + counts.converting) sontra.stop();', '', 'clear'],
  ['clear-counts', 'Clear leaves the counts of the rows it cleared', 'app.js',
   '    for (const k in counts) counts[k] = 0;\n', '', 'clear'],
  ['clear-urls', "Clear leaves the rows' object URLs", 'app.js',
   'for (const r of rows) if (r.url) URL.revokeObjectURL(r.url);', '', 'clear'],
  ['follow-back', 'the roll does not follow the playhead back before its window', 'roll.js',
   '(t > this.to || t < this.from)', '(t > this.to)', 'roll'],
  ['wheel-captured', 'the wheel over the roll zooms instead of scrolling the page', 'roll.js',
   "} else if (e.ctrlKey || e.metaKey || c.matches(':focus-visible')) {", '} else {', 'roll'],
  ['legend-changes', 'the legend lists channels of changes alone', 'roll.js',
   '        sounding |= 1 << n.channel[i];\n',
   '        sounding |= 1 << n.channel[i];\n        for (const ch of this.song.changes.channel) sounding |= 1 << ch;\n', 'roll'],
  ['legend-cut', 'the legend stops at the width with no word of the rest', 'roll.js',
   'entries.push({ channel: -1, label: `+${left} more`, x });', '', 'roll'],
  ['seek-silence', 'playback after a forward seek reads nothing', 'synth.js',
   'this.player.read(this.at - 1e-9, Infinity, { notes: false })',
   'this.player.read(this.at > 0 ? Infinity : this.at - 1e-9, Infinity, { notes: false })', 'synth'],
  ['pause-loses-place', 'play after seek and pause starts at the end', 'synth.js',
   '      this.at = this.position;\n      this.playing = false;',
   '      this.at = this.player.length;\n      this.playing = false;', 'synth'],
  ['seeks-overlap', 'seeks run one over another', 'app.js',
   '    seekWanted = t;\n    if (seeking) return;', '    seekWanted = t;', 'synth'],
  ['loop-always', 'the animation loop runs when nothing plays', 'app.js',
   '  updateTransport();\n  madeNow();\n',
   '  updateTransport();\n  madeNow();\n  (function spin() { requestAnimationFrame(spin); })();\n', 'synth'],
  ['valuetext-number', 'the seek slider reads a bare number', 'app.js',
   'function spoken(seconds) {', 'function spoken(seconds) {\n    return String(seconds);', 'synth'],
  ['font-eager', 'the sound font player loads with the page', 'app.js',
   '  const scripts = new Map();\n', "  const scripts = new Map();\n  loadScript('soundfont.js');\n", 'page'],
  ['font-late', 'the sound font plays every message 50 ms late', 'soundfont.js',
   'Math.round(time * this.ctx.sampleRate)', 'Math.round((time + 0.05) * this.ctx.sampleRate)', 'soundfont'],
  ['font-programs', 'the sound font player leaves out program changes', 'soundfont.js',
   '            return s.midiProgramChange(ch, d1);', '            return undefined;', 'soundfont'],
  ['font-bend', "the sound font player reads pitch bend's bytes the wrong way round", 'soundfont.js',
   'return s.midiPitchBend(ch, (d2 << 7) | d1);', 'return s.midiPitchBend(ch, (d1 << 7) | d2);', 'soundfont'],
  ['font-pause-plays-on', 'a pause leaves what was sent for later to play', 'soundfont.js',
   "            this.queue = [];\n            this.head = 0;\n            this.synth.midiSystemReset();",
   '            this.synth.midiAllSoundsOff();', 'soundfont'],
  ['font-no-switch', 'a song playing stays with the synth it had', 'synth.js',
   '      this.synth = synth;\n      if (was)', '      if (was)', 'soundfont'],
  ['font-unchecked', 'a file that is no sound font goes to FluidSynth as it is', 'soundfont.js',
   "if (b.length < 12 || text(0, 4) !== 'RIFF' || text(8, 12) !== 'sfbk') return 'not a SoundFont (.sf2) file';",
   '', 'soundfont'],
  ['font-dropped-converted', 'a sound font dropped is taken for a song', 'app.js',
   "const isFontFile = (f) => /\\.sf[23]$/i.test(f.name);", 'const isFontFile = (f) => false;', 'soundfont'],
  ['font-read-in-vain', 'where no worklet is given the sound font is read all the same', 'app.js',
   '      const why = SontraFontSynth.unavailable();\n      if (why) throw new Error(why);\n', '', 'soundfont'],
  ['switch-early', 'a switch of synths just after Play takes the place of the run before', 'synth.js',
   'if (!this.playing || this.origin === null) return this.at;', 'if (!this.playing) return this.at;', 'soundfont'],
  ['cards-gone', 'no cards on a phone: the table runs off the screen', 'style.css',
   '@media (max-width: 959.98px) {', '@media (max-width: 100px) {', 'phone'],
  ['reason-clipped', "a failure's reason is cut off on a phone", 'style.css',
   '  .results .row .output { grid-column: 1 / -1; }',
   '  .results .row .output { grid-column: 1 / -1; white-space: nowrap; overflow: hidden; width: 3em; }', 'phone'],
  ['drop-flicker', 'the drop zone goes dark over its own children', 'app.js',
   'if (--dragDepth <= 0) {', 'if (true) {', 'page'],
  ['roll-img', 'the roll is a picture to a screen reader, yet takes keys', 'index.html',
   'role="application"', 'role="img"', 'page'],
];

const argv = process.argv.slice(2);
const opts = {};
const names = [];
for (let i = 0; i < argv.length; ++i) {
  if (argv[i] === '--list') opts.list = true;
  else if (argv[i].startsWith('--')) opts[argv[i].slice(2)] = argv[++i];
  else names.push(argv[i]);
}
if (opts.list) {
  for (const [name, what, file, , , kase] of FAULTS) console.log(`${name.padEnd(20)} ${kase.padEnd(9)} ${file.padEnd(10)} ${what}`);
  process.exit(0);
}
const chosen = names.length ? FAULTS.filter((f) => names.includes(f[0])) : FAULTS;
if (names.length && chosen.length !== names.length) {
  console.error(`unknown faults: ${names.filter((n) => !FAULTS.some((f) => f[0] === n)).join(' ')}`);
  process.exit(2);
}
const test = path.join(__dirname, 'browser_test.js');
const run = (kase, site, work) => spawnSync(process.execPath, [test, kase, '--site', site, '--snt', opts.snt,
  '--midigen', opts.midigen, '--work', work, '--chromium', opts.chromium], { encoding: 'utf8', timeout: 300000 });

let bad = 0;
for (const kase of new Set(chosen.map((f) => f[5]))) {
  const r = run(kase, opts.site, path.join(opts.work, 'clean-' + kase));
  if (r.status !== 0) {
    console.log(`${kase}: fails on the site itself:\n${r.stdout}${r.stderr}`);
    ++bad;
  }
}
for (const [name, what, file, text, replacement, kase, inWorker] of chosen) {
  const site = path.join(opts.work, 'site-' + name);
  fs.rmSync(site, { recursive: true, force: true });
  fs.cpSync(opts.site, site, { recursive: true });
  const target = path.join(site, file);
  const source = fs.readFileSync(target, 'utf8');
  // The worker's code is inside the library's script as a JSON string.
  const [from, to] = inWorker ? [JSON.stringify(text).slice(1, -1), JSON.stringify(replacement).slice(1, -1)]
                              : [text, replacement];
  const at = source.indexOf(from);
  if (at < 0 || source.indexOf(from, at + 1) >= 0) {
    console.log(`${name}: its text is ${at < 0 ? 'not' : 'more than once'} in ${file}; plant it anew`);
    ++bad;
    continue;
  }
  fs.writeFileSync(target, source.slice(0, at) + to + source.slice(at + from.length));
  const t0 = Date.now();
  const r = run(kase, site, path.join(opts.work, 'work-' + name));
  const caught = r.status !== 0;
  if (!caught) ++bad;
  const why = caught ? (r.stderr.split('\n').find((l) => /Error|assert/i.test(l)) || '').trim().slice(0, 110) : '';
  console.log(`${caught ? 'caught' : 'MISSED'} ${name.padEnd(18)} by ${kase.padEnd(9)} ` +
              `(${((Date.now() - t0) / 1000).toFixed(0)} s) ${what}${why ? ': ' + why : ''}`);
  fs.rmSync(site, { recursive: true, force: true });
}
console.log(bad ? `${bad} of ${chosen.length} not as they should be` : `all ${chosen.length} caught`);
process.exit(bad ? 1 : 0);
