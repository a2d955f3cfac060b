// The page's speed against snt convert --threads 1, by hand (not a test):
//
//   node tests/web/bench.js SITE SNT FILE... [--rounds N]
//
// For each file, with compression on: the median wall time of `snt convert --threads 1` (the
// process included) and of window.sontra.convert in the page (the copy into the worker and back
// included); then the time from opening the page to the first converted row of the first file,
// and the page's size.
'use strict';
const fs = require('fs');
const os = require('os');
const path = require('path');
const { execFileSync } = require('child_process');
const puppeteer = require(path.join(__dirname, '..', '..', 'web', 'node_modules', 'puppeteer-core'));

const argv = process.argv.slice(2);
let rounds = 5;
const r = argv.indexOf('--rounds');
if (r >= 0) rounds = Number(argv.splice(r, 2)[1]);
const [site, snt, ...files] = argv;
const median = (v) => v.slice().sort((a, b) => a - b)[Math.floor(v.length / 2)];
const out = fs.mkdtempSync(path.join(os.tmpdir(), 'sontra-bench-'));

(async () => {
  const b = await puppeteer.launch({ executablePath: '/usr/bin/chromium', headless: true,
                                     args: ['--no-sandbox', '--disable-gpu'] });
  const url = 'file://' + path.resolve(site, 'index.html');
  const page = await b.newPage();
  await page.goto(url);
  await page.waitForFunction(() => window.sontra);
  for (const f of files) {
    const native = [], web = [];
    for (let i = 0; i < rounds; ++i) {
      const t0 = process.hrtime.bigint();
      execFileSync(snt, ['convert', '-q', '--threads', '1', '--compression', 'on', '-o', out, f]);
      native.push(Number(process.hrtime.bigint() - t0) / 1e6);
    }
    const bytes = fs.readFileSync(f).toString('base64');
    await page.evaluate((b64) => {
      window.input = Uint8Array.from(atob(b64), (c) => c.charCodeAt(0));
    }, bytes);
    for (let i = 0; i < rounds; ++i) {
      web.push(await page.evaluate(async () => {
        const t0 = performance.now();
        await sontra.convert(window.input, { compression: 1 });
        return performance.now() - t0;
      }));
    }
    const n = median(native), w = median(web);
    console.log(`${path.basename(f)} (${fs.statSync(f).size} bytes): snt convert --threads 1 ` +
                `${n.toFixed(0)} ms, page ${w.toFixed(0)} ms, ${(w / n).toFixed(2)}x`);
  }
  // Opening the page to the first converted row.
  const first = [];
  for (let i = 0; i < rounds; ++i) {
    const p = await b.newPage();
    const t0 = Date.now();
    await p.goto(url);
    const input = await p.waitForSelector('#files');
    await input.uploadFile(files[0]);
    await p.waitForSelector('#results tr.done');
    first.push(Date.now() - t0);
    await p.close();
  }
  console.log(`opening the page to the first row (${path.basename(files[0])}): ${median(first)} ms`);
  let size = 0;
  for (const f of fs.readdirSync(site)) size += fs.statSync(path.join(site, f)).size;
  console.log(`the page: ${size} bytes`);
  await b.close();
  fs.rmSync(out, { recursive: true, force: true });
})();
