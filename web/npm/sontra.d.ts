// Types of sontra.js: libsontra's converter and player, in WebAssembly, in Web Workers.
//
//   <script src="sontra.js"></script>        the global sontra (/// <reference types="sontra" />)
//   import sontra from 'sontra';             from a bundler (esModuleInterop), or
//   import { convert, open } from 'sontra';  import * as sontra from 'sontra'
export = sontra;
export as namespace sontra;

declare namespace sontra {
  /**
   * An input file: its bytes, copied (an ArrayBuffer or a typed array), or a Blob such as a
   * File, which the worker reads when the call's turn comes.
   */
  type Bytes = ArrayBuffer | ArrayBufferView | Blob;

  /**
   * The options of the C API (sontra_options), each by snt's word or its number. What is not
   * given is the library's default; a value the library does not take is refused, never read as
   * a default.
   */
  interface Options {
    /** Which channel messages are kept, and how: default "gm". */
    compliancy?: 'none' | 'gm' | 'gs' | 'xg' | 0 | 1 | 2 | 3;
    /** Compresses the event file with the converter's coder: default "off". */
    compression?: 'off' | 'on' | 0 | 1 | boolean;
    /** Keeps the system exclusive messages or drops them all: default "keep". */
    sysex?: 'keep' | 'filter' | 0 | 1;
    /** With compression on, which form becomes the output: default "smaller". */
    keep?: 'standard' | 'smaller' | 'compressed' | 'uncompressed' | 0 | 1 | 2 | 3;
    /** Converts as the earlier build does (the same bytes): default "off". */
    earlier?: 'off' | 'on' | 0 | 1 | boolean;
  }

  /** What a conversion found and made: sontra_report, in camelCase. */
  interface Report {
    /** The MIDI file's format (0 or 1) and its tracks, as its header says. */
    format: number;
    tracks: number;
    /** Sizes in bytes; compressedSize is 0 without compression. */
    midiSize: number;
    uncompressedSize: number;
    compressedSize: number;
    /** The song's length. */
    seconds: number;
    /** The output is the compressed form. */
    keptCompressed: boolean;
    /** The event file's header could not hold the length (999999 units, 16:16.562). */
    lengthCapped: boolean;
    /** What the reading of the MIDI file repaired or dropped, in the file's order. */
    warnings: Diagnostic[];
  }

  /**
   * One finding of the library's: what the reading of a MIDI file repaired or dropped, or what
   * the musical check of a song found. kind is the library's name ("ends_in_event",
   * "note_held"), message its text, place where it was ("track 3, byte 1,234"), count how many
   * times it came.
   */
  interface Diagnostic {
    kind: string;
    message: string;
    place: string;
    track: number;
    offset: number;
    tick: number;
    count: number;
    /** For the musical check's findings: the channel (1-16), the key and when. */
    channel?: number;
    key?: number;
    seconds?: number;
  }

  /** A finished conversion: the event file's bytes and the report. */
  interface Conversion {
    bytes: Uint8Array;
    report: Report;
  }

  /** The library's name of a failure, "stopped" for sontra.stop(), "failed" for the rest. */
  type FailureKind =
    | 'cannot_read'
    | 'not_midi'
    | 'format_unsupported'
    | 'cannot_write'
    | 'no_space'
    | 'stopped'
    | 'no_memory'
    | 'invalid_argument'
    | 'not_sontra'
    | 'damaged'
    | 'failed'
    | (string & {});

  /**
   * What a call rejects with: message is the library's text ("not a MIDI file"), code its
   * SONTRA_* number, kind its name ("not_midi"), report (a conversion's) what was learnt before
   * the failure.
   */
  interface Failure extends Error {
    code?: number;
    kind: FailureKind;
    report?: Report;
  }

  /** One option as the library has it. */
  interface OptionInfo {
    /** Its words by number; none for an option that is a number alone (threads). */
    words: string[];
    /** Its values as a person reads them: "none, gm, gs or xg (or 0-3)". */
    values: string;
    /** Its default: a word, or a number for an option without words. */
    default: string | number;
  }
  type OptionName = 'compliancy' | 'compression' | 'sysex' | 'keep' | 'earlier' | 'threads';

  /** Messages of a player, message i being data[offsets[i] .. offsets[i + 1]]. */
  interface Batch {
    /** Each message's time in seconds from the start of the song. */
    times: Float64Array;
    offsets: Uint32Array;
    /** The messages' bytes, each with its status byte. */
    data: Uint8Array;
    /** The song has ended (no later message). */
    ended: boolean;
    /** The library's text where the song ended at damage; null otherwise. */
    damaged: string | null;
  }

  /** One message. */
  interface Message {
    seconds: number;
    bytes: Uint8Array;
  }

  /** A song's notes and changes, paired for drawing; times in seconds. */
  interface Notes {
    /** Where the song ends, the time of its last message, and the header's length. */
    end: number;
    last: number;
    length: number;
    /** Note i sounds from start[i] to end[i]: its key, channel (0-15) and velocity. */
    notes: {
      start: Float64Array;
      end: Float64Array;
      key: Uint8Array;
      channel: Uint8Array;
      velocity: Uint8Array;
    };
    /** Change i: its time, channel, and 1 for a program change (0 for a controller). */
    changes: {
      time: Float64Array;
      channel: Uint8Array;
      program: Uint8Array;
    };
    damaged: string | null;
  }

  /** The library's player over an event file (plain or compressed), in a worker of its own. */
  interface Player {
    /** The song's length in seconds. */
    readonly length: number;
    /** The file's form, and its size in both (compressedSize 0 for a plain file). */
    readonly compressed: boolean;
    readonly uncompressedSize: number;
    readonly compressedSize: number;
    /** Moves to the first message at or after seconds. */
    seek(seconds: number): Promise<boolean>;
    /**
     * The messages from where the player is up to until seconds, at most max of them; with
     * notes false, note ons and offs are left out.
     */
    read(until?: number, max?: number, options?: { notes?: boolean }): Promise<Batch>;
    /** Every message, one by one. */
    events(): AsyncGenerator<Message, void, undefined>;
    notes(): Promise<Notes>;
    close(): Promise<boolean>;
  }

  /** The version of the library the script was built from ("1.2.0"). */
  const version: string;
  /** Every option with its words, values and default. */
  function options(): Promise<Record<OptionName, OptionInfo>>;
  /**
   * Converts a MIDI file (or a RIFF RMID file) into an event file; progress (a fraction rising to
   * 1) is told about every 25 ms. Conversions take turns in one worker.
   */
  function convert(
    midi: Bytes,
    options?: Options,
    progress?: ((fraction: number) => void) | null,
  ): Promise<Conversion>;
  /** Opens an event file with the library's player. */
  function open(snt: Bytes): Promise<Player>;
  /** Stops every conversion under way or waiting: each rejects with kind "stopped". */
  function stop(): void;
  /**
   * What is wrong with a MIDI file (what its reading repairs or drops, and the musical check of
   * the song it makes) or an event file (the musical check): the findings in order.
   */
  function check(file: Bytes): Promise<Diagnostic[]>;
  /** The library's own version, as its WebAssembly says. */
  function libraryVersion(): Promise<string>;
}
