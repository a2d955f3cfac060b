// The page's speed, by hand (not a test):
//
//   node tests/web/bench.js SITE SNT FILE... [--rounds N]
//   node tests/web/bench.js SITE SNT --many N [--midigen MIDIGEN]
//
// With files: for each, with compression on, the median wall time of `snt convert --threads 1`
// (the process included) and of window.sontra.convert in the page (the copy into the worker
// and back included), paired round by round, and the frames the page drew while it converted;
// then the time from opening the page to the first converted row of the first file, and the
// page's size.
//
// With --many N: N tiny files (midigen's examples, each under a name of its own) given to the
// page at once, against the sum of their conversions by window.sontra.convert one after
// another in the same page (and against all of them handed to it at once, read beforehand:
// the worker's own pace); while the page works, its longest task (the Long Tasks API: none
// means none over 50 ms) and the longest wait to read its status from outside; then the same
// for "Download all".
'use strict';
const fs = require('fs');
const os = require('os');
const path = require('path');
const { execFileSync } = require('child_process');
const puppeteer = require(path.join(__dirname, '..', '..', 'web', 'node_modules', 'puppeteer-core'));

const argv = process.argv.slice(2);
const option = (name, fallback) => {
  const i = argv.indexOf(name);
  return i >= 0 ? argv.splice(i, 2)[1] : fallback;
};
const rounds = Number(option('--rounds', 5));
const many = Number(option('--many', 0));
const midigen = option('--midigen', path.join(path.dirname(argv[1] || '.'), 'midigen'));
const [site, snt, ...files] = argv;
const median = (v) => v.slice().sort((a, b) => a - b)[Math.floor(v.length / 2)];
const out = fs.mkdtempSync(path.join(os.tmpdir(), 'sontra-bench-'));
const url = 'file://' + path.resolve(site, 'index.html');

async function open(b) {
  const page = await b.newPage();
  await page.setViewport({ width: 1280, height: 800 });
  await page.goto(url);
  await page.waitForFunction(() => window.sontraPage && document.forms.settings.dataset.ready);
  return page;
}

async function paired(b) {
  const page = await open(b);
  for (const f of files) {
    const native = [], web = [], frames = [];
    const bytes = fs.readFileSync(f).toString('base64');
    await page.evaluate((b64) => {
      window.input = Uint8Array.from(atob(b64), (c) => c.charCodeAt(0));
    }, bytes);
    for (let i = 0; i < rounds; ++i) {
      const t0 = process.hrtime.bigint();
      execFileSync(snt, ['convert', '-q', '--threads', '1', '--compression', 'on', '-o', out, f]);
      native.push(Number(process.hrtime.bigint() - t0) / 1e6);
      const r = await page.evaluate(async () => {
        let frames = 0, drawing = true;
        const tick = () => {
          ++frames;
          if (drawing) requestAnimationFrame(tick);
        };
        requestAnimationFrame(tick);
        const t0 = performance.now();
        await sontra.convert(window.input, { compression: 'on' });
        const ms = performance.now() - t0;
        drawing = false;
        return { ms, frames };
      });
      web.push(r.ms);
      frames.push(r.frames / (r.ms / 1000));
    }
    const n = median(native), w = median(web);
    console.log(`${path.basename(f)} (${fs.statSync(f).size} bytes): snt convert --threads 1 ` +
                `${n.toFixed(0)} ms, page ${w.toFixed(0)} ms, ${(w / n).toFixed(2)}x; the page drew ` +
                `${median(frames).toFixed(0)} frames a second meanwhile`);
  }
  await page.close();
  // Opening the page to the first converted row.
  const first = [];
  for (let i = 0; i < rounds; ++i) {
    const p = await b.newPage();
    const t0 = Date.now();
    await p.goto(url);
    const input = await p.waitForSelector('#files');
    await input.uploadFile(files[0]);
    await p.waitForSelector('#rows .row[data-state=done]');
    first.push(Date.now() - t0);
    await p.close();
  }
  console.log(`opening the page to the first row (${path.basename(files[0])}): ${median(first)} ms`);
}

// The page's longest task and the longest wait for its status while `work` runs.
async function watched(page, work) {
  await page.evaluate(() => {
    window.longest = 0;
    window.observer = new PerformanceObserver((list) => {
      for (const e of list.getEntries()) window.longest = Math.max(window.longest, e.duration);
    });
    window.observer.observe({ type: 'longtask' });
  });
  let done = false, wait = 0, reads = 0;
  const reading = (async () => {
    while (!done) {
      const t0 = process.hrtime.bigint();
      await page.evaluate(() => document.getElementById('status').textContent);
      wait = Math.max(wait, Number(process.hrtime.bigint() - t0) / 1e6);
      ++reads;
      await new Promise((r) => setTimeout(r, 20));
    }
  })();
  const t0 = process.hrtime.bigint();
  await work();
  const ms = Number(process.hrtime.bigint() - t0) / 1e6;
  done = true;
  await reading;
  const longest = await page.evaluate(() => (window.observer.disconnect(), window.longest));
  return { ms, longest, wait, reads };
}

async function manyFiles(b) {
  const dir = path.join(out, 'seeds');
  fs.mkdirSync(dir);
  execFileSync(midigen, ['examples', dir]);
  const seeds = fs.readdirSync(dir).map((f) => [...fs.readFileSync(path.join(dir, f))])
    .filter((b) => String.fromCharCode(...b.slice(0, 4)) === 'MThd');
  const sizes = seeds.map((s) => s.length);
  console.log(`${many} files of ${Math.min(...sizes)} to ${Math.max(...sizes)} bytes (${seeds.length} songs)`);
  const page = await open(b);
  await page.evaluate((seeds, n) => {
    window.files = [];
    for (let i = 0; i < n; ++i)
      files.push(new File([new Uint8Array(seeds[i % seeds.length])], `song ${String(i).padStart(5, '0')}.mid`));
  }, seeds, many);
  // Their conversions one after another, as window.sontra gives them.
  const alone = await page.evaluate(async () => {
    const t0 = performance.now();
    for (const f of files) {
      try {
        await sontra.convert(await f.arrayBuffer(), {});
      } catch (e) {
        // a failure takes its time too
      }
    }
    return performance.now() - t0;
  });
  // ... and all handed over at once, read beforehand: the worker's own pace; and the reading
  // of the files alone.
  const [reading, atOnce] = await page.evaluate(async () => {
    const t0 = performance.now();
    const buffers = await Promise.all(files.map((f) => f.arrayBuffer()));
    const t1 = performance.now();
    await Promise.all(buffers.map((b) => sontra.convert(b, {}).catch(() => null)));
    return [t1 - t0, performance.now() - t1];
  });
  // The page with all of them at once.
  const r = await watched(page, async () => {
    await page.evaluate(() => sontraPage.addFiles(files));
    await page.waitForFunction((n) => {
      const c = sontraPage.counts;
      return c.converted + c.failed === n && document.querySelectorAll('#rows .row').length === n;
    }, { timeout: 0, polling: 200 }, many);
  });
  const status = await page.evaluate(() => document.getElementById('status').textContent);
  console.log(`window.sontra.convert one after another: ${alone.toFixed(0)} ms in all; all at once, ` +
              `read beforehand: ${atOnce.toFixed(0)} ms; reading them alone: ${reading.toFixed(0)} ms`);
  console.log(`the page: ${r.ms.toFixed(0)} ms (${(r.ms / alone).toFixed(2)}x the one after another, ` +
              `${(r.ms / atOnce).toFixed(2)}x the all at once), its longest task ` +
              `${r.longest.toFixed(0)} ms, the status read within ${r.wait.toFixed(0)} ms (${r.reads} reads); "${status}"`);
  // Download all.
  const cdp = await page.createCDPSession();
  await cdp.send('Browser.setDownloadBehavior', { behavior: 'allow', downloadPath: out });
  const z = await watched(page, async () => {
    await page.$eval('#zip', (z) => z.click());
    await page.waitForFunction(() => /converted/.test(document.getElementById('status').textContent) &&
                                     !document.getElementById('zip').disabled, { timeout: 0, polling: 100 });
  });
  console.log(`Download all: ${z.ms.toFixed(0)} ms, its longest task ${z.longest.toFixed(0)} ms, ` +
              `the status read within ${z.wait.toFixed(0)} ms`);
  await page.close();
}

(async () => {
  const root = process.getuid && process.getuid() === 0;
  const b = await puppeteer.launch({ executablePath: '/usr/bin/chromium', headless: true,
                                     args: [...(root ? ['--no-sandbox'] : []), '--disable-gpu'] });
  try {
    if (many) await manyFiles(b);
    else await paired(b);
    let size = 0;
    for (const f of fs.readdirSync(site)) size += fs.statSync(path.join(site, f)).size;
    console.log(`the page: ${size} bytes`);
  } finally {
    await b.close();
    fs.rmSync(out, { recursive: true, force: true });
  }
})();
