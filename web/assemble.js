// Puts the site together (scripts/web.sh runs it): the page's files from web/src, the library
// script with its worker (the WebAssembly module's script and worker.js) inside it as text, and
// the zip library from node_modules.
//
//   node web/assemble.js ROOT MODULE_JS OUT VERSION
'use strict';
const fs = require('fs');
const path = require('path');

const [root, moduleJs, out, version] = process.argv.slice(2);
const src = path.join(root, 'web', 'src');
const read = (f) => fs.readFileSync(f, 'utf8');

const worker = read(moduleJs) + '\n' + read(path.join(src, 'worker.js'));
const library = read(path.join(src, 'sontra.js'))
  .replace('__WORKER_SOURCE__', () => JSON.stringify(worker))
  .replace('__VERSION__', () => JSON.stringify(version));

fs.mkdirSync(out, { recursive: true });
fs.writeFileSync(path.join(out, 'sontra.js'), library);
for (const f of ['index.html', 'style.css', 'app.js', 'roll.js', 'synth.js']) {
  fs.writeFileSync(path.join(out, f), read(path.join(src, f)).replaceAll('__VERSION__', version));
}
const fflate = path.join(root, 'web', 'node_modules', 'fflate');
fs.writeFileSync(path.join(out, 'fflate.js'),
                 read(path.join(fflate, 'umd', 'index.js')));
fs.writeFileSync(path.join(out, 'LICENSES.txt'),
                 'This page: ' + read(path.join(root, 'LICENSE')) +
                 '\n\nfflate (fflate.js): ' + read(path.join(fflate, 'LICENSE')));
