// What `npm pack` runs first (prepack): the package's sontra.js, made of the page's library
// script as scripts/web.sh builds it (the WebAssembly inside it), wrapped so that it is the
// global `sontra` of a plain <script> and a CommonJS module for a bundler; and the licence.
// The package's version must be the library's.
//
//   node build.js           builds the page with scripts/web.sh first
//   SONTRA_SITE=DIR node build.js   (or npm pack) takes the page scripts/web.sh built in DIR
'use strict';
const fs = require('fs');
const os = require('os');
const path = require('path');
const { execFileSync } = require('child_process');

const here = __dirname;
const root = path.resolve(here, '..', '..');
const manifest = JSON.parse(fs.readFileSync(path.join(here, 'package.json'), 'utf8'));
const header = fs.readFileSync(path.join(root, 'lib', 'include', 'sontra', 'sontra.h'), 'utf8');
const version = ['MAJOR', 'MINOR', 'PATCH']
  .map((p) => header.match(new RegExp(`^#define SONTRA_VERSION_${p} (\\d+)$`, 'm'))[1]).join('.');
if (manifest.version !== version) {
  console.error(`build.js: package.json says version ${manifest.version}, the library ${version}`);
  process.exit(1);
}

let site = process.env.SONTRA_SITE;
let built = null;
if (!site) {
  built = site = fs.mkdtempSync(path.join(os.tmpdir(), 'sontra-npm-'));
  execFileSync(path.join(root, 'scripts', 'web.sh'), [site], { stdio: ['ignore', 'ignore', 'inherit'] });
}
try {
  const library = fs.readFileSync(path.join(site, 'sontra.js'), 'utf8');
  // The library script sets window.sontra; here it sets it on an object of its own, through
  // which it still sees the real globals.
  const wrapped = `/*! sontra ${version} (MIT licence): libsontra's converter and player in WebAssembly */
(function (root, factory) {
  if (typeof module === 'object' && module.exports) module.exports = factory(root);
  else root.sontra = factory(root);
})(typeof self !== 'undefined' ? self : this, function (root) {
  var window = Object.create(root || globalThis);
${library}
  return window.sontra;
});
`;
  fs.writeFileSync(path.join(here, 'sontra.js'), wrapped);
  fs.copyFileSync(path.join(root, 'LICENSE'), path.join(here, 'LICENSE'));
} finally {
  if (built) fs.rmSync(built, { recursive: true, force: true });
}
