// The npm package as its users get it: `npm pack` in web/npm (which builds the page's library
// script), the tarball installed into a project of its own, that project's TypeScript checked
// against sontra.d.ts (and a wrong option refused), bundled by esbuild and run in headless
// chromium, and the same tarball's sontra.js loaded by a plain <script>: both write snt
// convert's bytes, and every field the types name is there, and no other.
//
//   node package_test.js --snt SNT --chromium CHROMIUM --npm NPM --tsc TSC --esbuild ESBUILD
//                        --work DIR
'use strict';
const assert = require('assert');
const fs = require('fs');
const path = require('path');
const { execFileSync } = require('child_process');

const root = path.resolve(__dirname, '..', '..');
const puppeteer = require(path.join(root, 'web', 'node_modules', 'puppeteer-core'));

const args = {};
for (let i = 2; i < process.argv.length; i += 2) args[process.argv[i].slice(2)] = process.argv[i + 1];
const work = args.work;
fs.rmSync(work, { recursive: true, force: true });
fs.mkdirSync(work, { recursive: true });
// A command's standard output; its output in the failure when it fails.
const run = (command, argv, options = {}) => {
  try {
    return execFileSync(command, argv, { stdio: ['ignore', 'pipe', 'pipe'], ...options }).toString();
  } catch (e) {
    e.message += `\n${e.stdout || ''}${e.stderr || ''}`;
    throw e;
  }
};
const header = fs.readFileSync(path.join(root, 'lib', 'include', 'sontra', 'sontra.h'), 'utf8');
const version = ['MAJOR', 'MINOR', 'PATCH']
  .map((p) => header.match(new RegExp(`^#define SONTRA_VERSION_${p} (\\d+)$`, 'm'))[1]).join('.');

// The tarball: the script with its WebAssembly inside, the types, a README and the licence.
const packed = run(args.npm, ['pack', '--pack-destination', work, '--loglevel=error'],
                   { cwd: path.join(root, 'web', 'npm') }).trim().split('\n').pop();
const tarball = path.join(work, packed);
assert.strictEqual(packed, `sontra-${version}.tgz`);
assert.deepStrictEqual(run('tar', ['tzf', tarball]).trim().split('\n').sort(),
  ['package/LICENSE', 'package/README.md', 'package/package.json', 'package/sontra.d.ts',
   'package/sontra.js']);
const script = run('tar', ['xzf', tarball, '-O', 'package/sontra.js'], { maxBuffer: 1 << 26 });
assert.match(script, /data:application\/octet-stream;base64,/, 'no WebAssembly inside sontra.js');

// A project that depends on the tarball, as npm installs it (from the file, no registry).
const app = path.join(work, 'app');
fs.mkdirSync(app);
fs.writeFileSync(path.join(app, 'package.json'), JSON.stringify(
  { name: 'sontra-user', private: true, dependencies: { sontra: `file:${tarball}` } }, null, 2));
run(args.npm, ['install', '--offline', '--no-audit', '--no-fund', '--ignore-scripts',
               '--loglevel=error'], { cwd: app });
for (const f of ['app.ts', 'global.ts', 'wrong.ts']) fs.copyFileSync(path.join(__dirname, f), path.join(app, f));

const tsc = ['--noEmit', '--strict', '--target', 'es2020', '--lib', 'es2020,dom',
             '--moduleResolution', 'node', '--esModuleInterop', '--module', 'es2020'];
run(args.tsc, [...tsc, 'app.ts'], { cwd: app });
run(args.tsc, [...tsc, 'global.ts'], { cwd: app });
assert.throws(() => run(args.tsc, [...tsc, 'wrong.ts'], { cwd: app }), /'"gx"' is not assignable/);

run(args.esbuild, ['app.ts', '--bundle', '--format=iife', '--target=es2020', '--outfile=bundle.js',
                   '--log-level=warning'], { cwd: app });
run(args.esbuild, ['global.ts', '--target=es2020', '--outfile=global.js', '--log-level=warning'],
    { cwd: app });
fs.writeFileSync(path.join(app, 'bundle.html'), '<!doctype html>\n<script src="bundle.js"></script>\n');
fs.writeFileSync(path.join(app, 'plain.html'), '<!doctype html>\n' +
  '<script src="node_modules/sontra/sontra.js"></script>\n<script src="global.js"></script>\n');

const song = path.join(root, 'examples', 'waltz.mid');
run(args.snt, ['convert', '-q', '--compliancy', 'gs', '--compression', 'on', '-o', work, song]);
const expected = fs.readFileSync(path.join(work, 'waltz.snt'));

(async () => {
  // The sandbox needs user namespaces that root in a container may not have.
  const isRoot = process.getuid && process.getuid() === 0;
  const browser = await puppeteer.launch({ executablePath: args.chromium, headless: true,
    args: [...(isRoot ? ['--no-sandbox'] : []), '--disable-gpu'] });
  try {
    const results = {};
    for (const name of ['bundle', 'plain']) {
      const page = await browser.newPage();
      const errors = [];
      page.on('pageerror', (e) => errors.push(e.message));
      page.on('console', (m) => { if (m.type() === 'error') errors.push(m.text()); });
      await page.goto('file://' + path.join(app, `${name}.html`), { waitUntil: 'load' });
      await page.waitForFunction(() => typeof window.runTest === 'function', { timeout: 10000 });
      results[name] = await page.evaluate((bytes) => window.runTest(new Uint8Array(bytes)),
                                          [...fs.readFileSync(song)]);
      assert.deepStrictEqual(errors, [], `${name}.html`);
      await page.close();
    }
    for (const [name, r] of Object.entries(results)) {
      assert(Buffer.from(r.bytes).equals(expected), `${name}.html: not the bytes snt convert writes`);
      assert.strictEqual(r.version, version, `${name}.html`);
    }
    const r = results.bundle;
    for (const part of ['report', 'player', 'batch', 'notesFields']) {
      assert.deepStrictEqual(r[part].seen, r[part].typed, `${part}: the fields against the types`);
    }
    assert.deepStrictEqual(r.options.seen, r.options.typed, 'the options against the types');
    assert.deepStrictEqual(r.options.fields, r.options.typedFields, 'an option against the types');
    assert.strictEqual(r.options.compliancy, 'gm');
    assert.strictEqual(r.report.keptCompressed, true);
    assert(r.messages > 0 && r.notes > 0, 'the player read nothing');
    assert.strictEqual(r.batchMessages, 5);
    assert.deepStrictEqual(r.failure, { message: 'not a MIDI file', kind: 'not_midi', code: 2,
                                        isError: true });
    console.log(`npm package: ${packed} (${fs.statSync(tarball).size} bytes) packed, installed, ` +
                'checked by tsc, bundled by esbuild and used from a plain <script>: snt\'s bytes');
  } finally {
    await browser.close();
  }
})().catch((e) => {
  console.error(e);
  process.exit(1);
});
