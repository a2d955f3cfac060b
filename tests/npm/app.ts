// A bundler's user of the package, checked against sontra.d.ts by tsc and bundled by esbuild
// (package_test.js): it converts, plays the result back, asks for the options and fails on bad
// bytes, and hands the page's test what it saw, with the fields the types name beside those
// that came (so that types and script cannot part).
import sontra from 'sontra';
import { convert, open } from 'sontra';

// Every field the types give, and only those (a missing or an extra one fails tsc).
type Data<T> = { [K in keyof T]: T[K] extends (...args: never[]) => unknown ? never : K }[keyof T];
const reportFields: Record<keyof sontra.Report, true> = {
  format: true, tracks: true, midiSize: true, uncompressedSize: true, compressedSize: true,
  seconds: true, keptCompressed: true, lengthCapped: true, warnings: true,
};
const playerFields: Record<Data<sontra.Player>, true> = {
  length: true, compressed: true, uncompressedSize: true, compressedSize: true,
};
const batchFields: Record<keyof sontra.Batch, true> = {
  times: true, offsets: true, data: true, ended: true, damaged: true,
};
const notesFields: Record<keyof sontra.Notes, true> = {
  end: true, last: true, length: true, notes: true, changes: true, damaged: true,
};
const optionFields: Record<keyof sontra.OptionInfo, true> = { words: true, values: true, default: true };
const optionNames: Record<sontra.OptionName, true> = {
  compliancy: true, compression: true, sysex: true, keep: true, earlier: true, threads: true,
};
const keys = (o: object): string[] => Object.keys(o).sort();
const dataKeys = (o: object): string[] =>
  keys(Object.fromEntries(Object.entries(o).filter(([k, v]) => typeof v !== 'function' && k !== 'handle')));

async function run(midi: Uint8Array) {
  const fractions: number[] = [];
  const options: sontra.Options = { compliancy: 'gs', compression: 'on' };
  const { bytes, report } = await convert(midi, options, (f) => fractions.push(f));

  const player: sontra.Player = await open(bytes);
  let messages = 0;
  for await (const m of player.events()) messages += m.bytes.length > 0 ? 1 : 0;
  await player.seek(0);
  const batch: sontra.Batch = await player.read(Infinity, 5);
  const notes: sontra.Notes = await player.notes();
  const seen = { player: dataKeys(player), batch: keys(batch), notes: keys(notes) };
  await player.close();

  let failure: sontra.Failure | null = null;
  try {
    await sontra.convert(new Uint8Array([1, 2, 3]));
  } catch (e) {
    failure = e as sontra.Failure;
  }
  const table = await sontra.options();
  return {
    bytes: Array.from(bytes),
    version: sontra.version,
    messages,
    batchMessages: batch.times.length,
    notes: notes.notes.key.length,
    lastFraction: fractions.length ? fractions[fractions.length - 1] : null,
    report: { seen: keys(report), typed: keys(reportFields), keptCompressed: report.keptCompressed },
    player: { seen: seen.player, typed: keys(playerFields) },
    batch: { seen: seen.batch, typed: keys(batchFields) },
    notesFields: { seen: seen.notes, typed: keys(notesFields) },
    options: { seen: keys(table), typed: keys(optionNames), compliancy: table.compliancy.default,
               fields: keys(table.compliancy), typedFields: keys(optionFields) },
    failure: failure && { message: failure.message, kind: failure.kind, code: failure.code,
                          isError: failure instanceof Error },
  };
}

declare global {
  interface Window {
    runTest: typeof run;
  }
}
window.runTest = run;
