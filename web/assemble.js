// Puts the site together (scripts/web.sh runs it): the page's files from web/src, the library
// script with its worker (the WebAssembly module's script and worker.js) inside it as text, the
// zip library from node_modules, and the sound font player (soundfont.js) with FluidSynth's
// WebAssembly and js-synthesizer's worklet inside it as text. With GM_FONT (an .sf2 file), the
// site also has that sound font, as a script (soundfont-gm.js) that the page offers, and its
// licence (the text of the file COPYRIGHT) in LICENSES.txt: a script is the one way a page that
// may make no connection reads a file of its own site, and it reads one from disk too.
//
//   node web/assemble.js ROOT MODULE_JS OUT VERSION [GM_FONT COPYRIGHT]
'use strict';
const fs = require('fs');
const path = require('path');

const [root, moduleJs, out, version, gmFont, gmCopyright] = process.argv.slice(2);
const src = path.join(root, 'web', 'src');
const read = (f) => fs.readFileSync(f, 'utf8');

const worker = read(moduleJs) + '\n' + read(path.join(src, 'worker.js'));
const library = read(path.join(src, 'sontra.js'))
  .replace('__WORKER_SOURCE__', () => JSON.stringify(worker))
  .replace('__VERSION__', () => JSON.stringify(version));

const jssynth = path.join(root, 'web', 'node_modules', 'js-synthesizer');
const fluidsynth = path.join(jssynth, 'externals', 'libfluidsynth-2.4.6.js');
const player = read(path.join(src, 'soundfont.js'))
  .replace('__FLUIDSYNTH_SOURCE__', () => JSON.stringify(read(fluidsynth)))
  .replace('__JSSYNTH_WORKLET_SOURCE__',
           () => JSON.stringify(read(path.join(jssynth, 'dist', 'js-synthesizer.worklet.min.js'))));

// The sound font offered: its name and size for the page, its bytes in a script of their own.
const fontBytes = gmFont ? fs.readFileSync(gmFont) : null;
const offered = fontBytes && { file: 'soundfont-gm.js', name: path.basename(gmFont), size: fontBytes.length };

fs.mkdirSync(out, { recursive: true });
fs.rmSync(path.join(out, 'soundfont-gm.js'), { force: true });
fs.writeFileSync(path.join(out, 'sontra.js'), library);
fs.writeFileSync(path.join(out, 'soundfont.js'), player);
for (const f of ['index.html', 'style.css', 'app.js', 'roll.js', 'synth.js']) {
  fs.writeFileSync(path.join(out, f), read(path.join(src, f)).replaceAll('__VERSION__', version)
    .replace('__OFFERED_FONT__', () => JSON.stringify(offered)));
}
if (offered) {
  const file = { name: offered.name, base64: fontBytes.toString('base64') };
  fs.writeFileSync(path.join(out, offered.file), `window.sontraFontFile = ${JSON.stringify(file)};\n`);
}
const fflate = path.join(root, 'web', 'node_modules', 'fflate');
fs.writeFileSync(path.join(out, 'fflate.js'),
                 read(path.join(fflate, 'umd', 'index.js')));
let licences = 'This page: ' + read(path.join(root, 'LICENSE')) +
               '\n\nfflate (fflate.js): ' + read(path.join(fflate, 'LICENSE')) +
               '\n\njs-synthesizer (in soundfont.js): ' + read(path.join(jssynth, 'LICENSE')) +
               '\n\nFluidSynth, as built to WebAssembly by fluidsynth-emscripten (libfluidsynth ' +
               '2.4.6, in soundfont.js): ' + read(path.join(jssynth, 'externals', 'LICENSE.fluidsynth.txt'));
if (offered) licences += `\n\nThe sound font ${offered.name} (in ${offered.file}): ` + read(gmCopyright);
fs.writeFileSync(path.join(out, 'LICENSES.txt'), licences);
