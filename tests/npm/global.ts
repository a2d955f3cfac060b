/// <reference types="sontra" />
// A plain page's user: the global sontra of <script src="sontra.js">, with no module system.
async function runPlain(midi: Uint8Array) {
  const { bytes, report } = await sontra.convert(midi, { compliancy: 'gs', compression: 'on' });
  return { bytes: Array.from(bytes), version: sontra.version, seconds: report.seconds };
}
(window as unknown as { runTest: typeof runPlain }).runTest = runPlain;
