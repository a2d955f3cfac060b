/* sontra/sontra.h: converts Standard MIDI Files to SONTRA event files (.snt) and plays event
 * files, from C or any language that calls C.
 *
 *   sontra_options o;
 *   sontra_options_init(&o);                  GM, no compression, sysex kept, one thread
 *   o.compression = SONTRA_COMPRESSION_ON;    keeps the smaller of the two forms
 *   void *snt; size_t snt_size; sontra_report r;
 *   int e = sontra_convert(midi, midi_size, &o, &snt, &snt_size, &r);
 *   if (e != SONTRA_OK) fprintf(stderr, "%s\n", sontra_error_text(e));
 *   ...
 *   sontra_free(snt);
 *
 * A conversion works in memory and writes nothing else (but see "Limits" below); its bytes are
 * those the interactive converter and `snt convert` write with the same settings. The library
 * keeps no global state: any number of threads may convert at once, each with its own
 * arguments. Every function returns its errors; none aborts the program, throws, or changes
 * the process's state (its umask, its signal handlers).
 *
 * Codes. A function that returns int returns SONTRA_OK (0) or a positive SONTRA_* code, which
 * sontra_error_name and sontra_error_text describe. One function returns a count instead:
 * sontra_player_next, kept for programs built against 1.1, gives 1 for a message, 0 at the
 * end, or the negated code of a failure (read(2)'s convention); sontra_error_name and
 * sontra_error_text take a code of either sign alike.
 *
 * Growth. The structs below only ever grow at their end, and every function that takes one is
 * told its size: the static inline functions of this header pass the sizeof of the caller's
 * own struct to the exported *_sized functions. A program built against this header therefore
 * keeps working with any later library of the same major version, which reads and writes only
 * as much of each struct as the program has; fields the program lacks take their defaults.
 * (A size field set by an init function would do the same for the options, but the report is
 * filled by the library alone, and programs written for 1.1 never initialise it.) Bindings
 * call the *_sized functions with the sizes of their own structs, and can ask sontra_layout
 * where each field lies. Programs built against 1.1 call the library's exported
 * sontra_options_init, sontra_convert, sontra_convert_progress and sontra_convert_file, which
 * take the 1.1 sizes.
 *
 * Limits.
 * - Input: any size (sizes are 64-bit throughout); a MIDI file or a RIFF RMID file.
 * - The song length an event file's header holds is at most SONTRA_LENGTH_FIELD_MAX time units
 *   (999999, 1/1024 s each: 16:16.562); a longer song's header says 999999. The report's
 *   seconds is the real length, and length_capped says that the field could not hold it;
 *   sontra_player_length gives the real length too (the last message's time).
 * - Work: up to 16 MiB of it is kept in memory; past that (or from the start for an input
 *   larger than that) it goes on in unnamed temporary files in $TMPDIR (else /tmp), which
 *   vanish with the process however it ends. Those files count against the process's file
 *   size limit (RLIMIT_FSIZE): a conversion that passes it fails with SONTRA_CANNOT_WRITE, and
 *   the kernel sends SIGXFSZ, whose default action ends the process; a program that sets such
 *   a limit ignores SIGXFSZ (the library installs no handler).
 * - Threads: at most SONTRA_THREADS_MAX per conversion; the bytes are the same for any number.
 */
#ifndef SONTRA_SONTRA_H
#define SONTRA_SONTRA_H

#include <stddef.h>

#define SONTRA_VERSION_MAJOR 1
#define SONTRA_VERSION_MINOR 2
#define SONTRA_VERSION_PATCH 0
/* 10000 x major + 100 x minor + patch: 10200 for 1.2.0. */
#define SONTRA_VERSION_NUMBER \
  (SONTRA_VERSION_MAJOR * 10000 + SONTRA_VERSION_MINOR * 100 + SONTRA_VERSION_PATCH)

#if defined(SONTRA_BUILDING) && defined(__GNUC__)
#define SONTRA_API __attribute__((visibility("default")))
#else
#define SONTRA_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Codes; sontra_error_name gives each a name ("not_midi"), sontra_error_text a short English
 * text ("not a MIDI file"). The numbers never change. */
enum {
  SONTRA_OK = 0,
  SONTRA_CANNOT_READ = 1,        /* the input could not be read */
  SONTRA_NOT_MIDI = 2,           /* the input does not begin with a MIDI header */
  SONTRA_FORMAT_UNSUPPORTED = 3, /* a MIDI file of format 2 */
  SONTRA_CANNOT_WRITE = 4,       /* the output (or the work) could not be written */
  SONTRA_NO_SPACE = 5,           /* ... for want of space on a disk */
  SONTRA_STOPPED = 6,            /* the conversion was stopped */
  SONTRA_NO_MEMORY = 7,          /* memory ran out (or a thread could not be had) */
  SONTRA_INVALID_ARGUMENT = 8,   /* a null pointer, a setting out of range, a size unknown */
  SONTRA_NOT_SONTRA = 9,         /* the player's input is no event file (no SONTRA header) */
  SONTRA_DAMAGED = 10            /* the event file ends inside a record or a compressed group */
};

/* The values of the options; the words of sontra_options_set name the same numbers. */
enum {
  SONTRA_COMPLIANCY_NONE = 0, /* "none" */
  SONTRA_COMPLIANCY_GM = 1,   /* "gm" */
  SONTRA_COMPLIANCY_GS = 2,   /* "gs" */
  SONTRA_COMPLIANCY_XG = 3    /* "xg" */
};
enum { SONTRA_COMPRESSION_OFF = 0, SONTRA_COMPRESSION_ON = 1 }; /* "off", "on" */
enum { SONTRA_SYSEX_KEEP = 0, SONTRA_SYSEX_FILTER = 1 };        /* "keep", "filter" */
enum {
  SONTRA_KEEP_STANDARD = 0,    /* "standard": the compressed file unless the MIDI file is larger
                                  than it (the interactive programs' rule) */
  SONTRA_KEEP_SMALLER = 1,     /* "smaller": the smaller of the two (ties: the compressed) */
  SONTRA_KEEP_COMPRESSED = 2,  /* "compressed" */
  SONTRA_KEEP_UNCOMPRESSED = 3 /* "uncompressed" */
};

#define SONTRA_THREADS_MAX 1024
#define SONTRA_LENGTH_FIELD_MAX 999999
/* The most bytes one message of the player has. */
#define SONTRA_MESSAGE_MAX 256

/* A diagnostic: something a conversion found wrong in a MIDI file and what it made of it (the
 * end of the file inside an event, a chunk of another type skipped, a tempo not of 3 bytes...),
 * or what the musical check found in a song (a note still sounding at its end...). Nothing of
 * it changes a byte of the output. Each kind of each track comes once, first met, with how
 * often it came; they come in the order of the file.
 *
 * Ownership: the library's. A diagnostic is handed to a function of the caller's
 * (sontra_diagnostic_fn), during the call that converts or checks and on its thread, and it
 * and its strings stay valid only until that function returns: copy what is to be kept. The
 * struct grows at its end; a program reads the fields it knows. */
typedef struct sontra_diagnostic {
  const char* kind;         /* its name, "ends_in_event" (sontra_diagnostic_kind lists them all) */
  const char* text;         /* a sentence: "the file ends inside an event; the rest of the track is
                               lost" (without the place and the count) */
  const char* place;        /* where it was first met, "track 3, byte 1,234"; "" for the file */
  int track;                /* the track chunk, from 1; 0 for the file as a whole */
  long long offset;         /* the byte of the MIDI file where it was first met; -1 for none */
  long long tick;           /* the tick in its track where it was first met; -1 for none */
  unsigned long long count; /* how often it came (in its track) */
  int channel;              /* the musical check's: the channel of the first, 1 to 16; 0 for none */
  int key;                  /* ... its key, 0 to 127; -1 for none */
  double seconds;           /* ... when it came (a note held: when it was struck); -1 for none */
} sontra_diagnostic;

typedef void (*sontra_diagnostic_fn)(void* user, const sontra_diagnostic* d);

typedef struct sontra_options {
  int compliancy;  /* SONTRA_COMPLIANCY_*; default GM */
  int compression; /* SONTRA_COMPRESSION_*; default off */
  int sysex;       /* SONTRA_SYSEX_*; default keep */
  int keep;        /* SONTRA_KEEP_*, which form is kept with compression; default smaller */
  int earlier;     /* 1: the earlier build's phase 1 (the same bytes); default 0 */
  int threads;     /* threads one conversion may use, 1 to SONTRA_THREADS_MAX; default 1 */
  /* 1.2: a conversion hands its diagnostics to diagnostics(diagnostics_user, d) once its work
   * is done, before it returns (complete or not); NULL (the default): not wanted. Their number
   * is the report's diagnostics either way. */
  sontra_diagnostic_fn diagnostics;
  void* diagnostics_user;
} sontra_options;

typedef struct sontra_report {
  int format, tracks; /* as the header says; tracks 0 to 65535 */
  unsigned long long midi_size, uncompressed_size, compressed_size; /* compressed: 0 if off */
  double seconds;                                                   /* the song's length */
  int kept_compressed; /* 1 when the output is the compressed form */
  int length_capped;   /* 1.2: 1 when the header's length field could not hold the length */
  int diagnostics;     /* 1.2: how many diagnostics the conversion gave (sontra_diagnostic) */
} sontra_report;

/* Sets the default options (those of the comments above). */
SONTRA_API void sontra_options_init_sized(sontra_options* o, size_t o_size);

/* Sets one option by its name ("compliancy", "compression", "sysex", "keep", "earlier",
 * "threads") to a value given as its word ("gs", "on", "filter", "smaller"; without regard to
 * case) or its number ("2"). SONTRA_OK, or SONTRA_INVALID_ARGUMENT (o unchanged) for a name or
 * value it does not know. */
SONTRA_API int sontra_options_set_sized(sontra_options* o, size_t o_size, const char* name,
                                        const char* value);

/* The values an option takes, as a person reads them ("none, gm, gs or xg (or 0-3)"), for
 * messages; NULL for a name it does not know. */
SONTRA_API const char* sontra_option_values(const char* name);
/* The word of an option's number ("gs" for compliancy 2); NULL where it has none. */
SONTRA_API const char* sontra_option_word(const char* name, int value);
/* What an option does in a user's words, for the help of a program that offers it: with value
 * -1 what it does in all, else what that value of it does; NULL where there is nothing to
 * say. */
SONTRA_API const char* sontra_option_help(const char* name, int value);

/* How far a conversion has come: fraction rises from 0 to 1 (1 once it is complete). A nonzero
 * return asks it to stop: no more calls come, and the conversion returns SONTRA_STOPPED with no
 * output (within a few milliseconds, except while a format-0 file is compressed). Calls come at
 * most about a thousand times a conversion, each with more than the last, on the calling
 * thread. */
typedef int (*sontra_progress_fn)(void* user, double fraction);

/* Converts size bytes of a MIDI file (or a RIFF RMID file) into an event file: on SONTRA_OK
 * *out holds *out_size bytes, to be freed with sontra_free. o may be NULL for the defaults,
 * report NULL when not wanted; the report is zeroed first, and on a failure holds what was
 * learnt before it. progress may be NULL. */
SONTRA_API int sontra_convert_sized(const void* midi, size_t size, const sontra_options* o,
                                    size_t o_size, void** out, size_t* out_size,
                                    sontra_report* report, size_t report_size,
                                    sontra_progress_fn progress, void* user);

/* Converts the file midi_path into out_path (as sontra_convert_sized otherwise). The output is
 * written in out_path's folder as a file without a name, which takes out_path's name only once
 * complete: an older file at out_path survives every failure, and a process that ends halfway
 * (by any signal, SIGKILL too) leaves nothing behind. Where that folder's file system has no
 * files without names, the output is written under a temporary name beside out_path
 * (".NAME.XXXXXX", NAME shortened to fit) and renamed once complete; the library installs no
 * signal handler, so a signal that ends the process meanwhile leaves that file. (Replacing an
 * older file takes such a name too, for the instant between its link and the rename.) A new
 * file gets mode 0666 less the umask, which is never changed; a file replaced keeps its
 * permissions. */
SONTRA_API int sontra_convert_file_sized(const char* midi_path, const char* out_path,
                                         const sontra_options* o, size_t o_size,
                                         sontra_report* report, size_t report_size,
                                         sontra_progress_fn progress, void* user);

/* Checks size bytes without writing anything: a MIDI file (or a RIFF RMID file) is converted
 * under o (NULL: the defaults; its diagnostics function is not called) and gives the
 * diagnostics of its reading, then those of the musical check of the event file it makes; an
 * event file (plain or compressed) gives those of the musical check alone. Each is handed to
 * fn(user, d), in order (fn may be NULL), and *found, when not NULL, gets their number.
 * SONTRA_OK when the check was made, whatever it found; else a code: SONTRA_NOT_SONTRA for
 * data that are neither, SONTRA_DAMAGED for an event file that ends inside a record (what was
 * found before is handed over all the same), or a conversion's. */
SONTRA_API int sontra_check_sized(const void* data, size_t size, const sontra_options* o,
                                  size_t o_size, sontra_diagnostic_fn fn, void* user,
                                  size_t* found);
/* The name of the diagnostic kind of an index from 0 ("chunk_past_end"), and, when what is
 * not NULL, what the kind tells in a few words; NULL past the last kind. */
SONTRA_API const char* sontra_diagnostic_kind(int index, const char** what);

SONTRA_API void sontra_free(void* p);
/* The name ("not_midi") and the text ("not a MIDI file") of a code of either sign; "unknown"
 * and "unknown error" for a code the library does not know. */
SONTRA_API const char* sontra_error_name(int code);
SONTRA_API const char* sontra_error_text(int code);
/* The library's version: "1.2.0", and SONTRA_VERSION_NUMBER as it was built. */
SONTRA_API const char* sontra_version(void);
SONTRA_API int sontra_version_number(void);

/* For bindings: where a field of a struct of this header lies, as this library was built
 * (sontra_layout("sontra_report", "seconds")), or with field NULL the struct's size;
 * (size_t)-1 for a struct or field it does not know. */
SONTRA_API size_t sontra_layout(const char* type, const char* field);

/* The player, over an event file in memory (plain or compressed), which must stay valid and
 * unchanged while the player is open: it is read in place, never copied. A message of the
 * file's channel messages comes with its status byte, also where the file relies on running
 * status; system exclusive, real-time and stray data bytes (none with a status before them)
 * are handed out as they stand. */
typedef struct sontra_player sontra_player;

/* One message of sontra_player_read: its time and where its bytes lie in the caller's data. */
typedef struct sontra_message {
  double seconds; /* from the start of the song */
  size_t offset;  /* its first byte in data */
  size_t size;    /* 1 to SONTRA_MESSAGE_MAX */
} sontra_message;

/* NULL on failure, with *error (when error is not NULL) set to the code. */
SONTRA_API sontra_player* sontra_player_open(const void* data, size_t size, int* error);
/* Reads the next messages: up to max of them into messages, their bytes one after another
 * into data (data_size bytes; SONTRA_MESSAGE_MAX always take one), *count set to how many came
 * (0 only at the end of the song). SONTRA_OK, or a code: SONTRA_DAMAGED where the file is
 * damaged (after the messages before the damage, which one call gives with SONTRA_OK),
 * SONTRA_INVALID_ARGUMENT for a null pointer or room for no message. */
SONTRA_API int sontra_player_read_sized(sontra_player* p, sontra_message* messages, size_t max,
                                        size_t message_size, unsigned char* data, size_t data_size,
                                        size_t* count);
/* The next message: 1 with *seconds, *bytes and *size set (the bytes stay valid until the next
 * call on this player); 0 at the end; -SONTRA_DAMAGED where the file is damaged (or
 * -SONTRA_INVALID_ARGUMENT for no player). */
SONTRA_API int sontra_player_next(sontra_player* p, double* seconds, const unsigned char** bytes,
                                  size_t* size);
/* Moves to the first message at or after seconds: the next read returns it. SONTRA_OK, or a
 * code. */
SONTRA_API int sontra_player_seek(sontra_player* p, double seconds);
/* The song's length in seconds: the header's, or where the header's field is capped
 * (SONTRA_LENGTH_FIELD_MAX), the time of the last message (found once, by reading the file). */
SONTRA_API double sontra_player_length(const sontra_player* p);
/* 1 when the header's length field is capped, so that it does not tell the length. */
SONTRA_API int sontra_player_length_capped(const sontra_player* p);
/* 1 when the event file's body is compressed. */
SONTRA_API int sontra_player_compressed(const sontra_player* p);
/* The size in bytes of the event file uncompressed: its own size for a plain file; for a
 * compressed one the header and the decoded body (found once, by decoding the file; 0 when
 * memory ran out for that). */
SONTRA_API unsigned long long sontra_player_uncompressed_size(const sontra_player* p);
SONTRA_API void sontra_player_close(sontra_player* p);

#ifndef SONTRA_BUILDING
/* The functions a program calls; each tells the library the sizes of the program's structs. */
static inline void sontra_options_init(sontra_options* o) {
  sontra_options_init_sized(o, sizeof *o);
}
static inline int sontra_options_set(sontra_options* o, const char* name, const char* value) {
  return sontra_options_set_sized(o, sizeof *o, name, value);
}
static inline int sontra_convert(const void* midi, size_t size, const sontra_options* o, void** out,
                                 size_t* out_size, sontra_report* report) {
  return sontra_convert_sized(midi, size, o, sizeof *o, out, out_size, report, sizeof *report, NULL,
                              NULL);
}
/* sontra_convert, telling its progress to progress(user, fraction); progress may be NULL. */
static inline int sontra_convert_progress(const void* midi, size_t size, const sontra_options* o,
                                          void** out, size_t* out_size, sontra_report* report,
                                          sontra_progress_fn progress, void* user) {
  return sontra_convert_sized(midi, size, o, sizeof *o, out, out_size, report, sizeof *report,
                              progress, user);
}
static inline int sontra_convert_file(const char* midi_path, const char* out_path,
                                      const sontra_options* o, sontra_report* report) {
  return sontra_convert_file_sized(midi_path, out_path, o, sizeof *o, report, sizeof *report, NULL,
                                   NULL);
}
static inline int sontra_check(const void* data, size_t size, const sontra_options* o,
                               sontra_diagnostic_fn fn, void* user, size_t* found) {
  return sontra_check_sized(data, size, o, sizeof *o, fn, user, found);
}
static inline int sontra_player_read(sontra_player* p, sontra_message* messages, size_t max,
                                     unsigned char* data, size_t data_size, size_t* count) {
  return sontra_player_read_sized(p, messages, max, sizeof *messages, data, data_size, count);
}
#endif

#ifdef __cplusplus
}
#endif

#endif /* SONTRA_SONTRA_H */
