/* sontra/sontra.h: converts Standard MIDI Files to SONTRA event files (.snt) and plays event
 * files, from C or any language that calls C.
 *
 *   sontra_options o;
 *   sontra_options_init(&o);
 *   o.compression = 1;
 *   void *snt; size_t snt_size; sontra_report r;
 *   int e = sontra_convert(midi, midi_size, &o, &snt, &snt_size, &r);
 *   if (e != SONTRA_OK) fprintf(stderr, "%s\n", sontra_error_text(e));
 *   ...
 *   sontra_free(snt);
 *
 * A conversion works in memory (up to 16 MiB of work, then unnamed temporary files that vanish
 * with the process) and writes nothing else; its bytes are those the interactive converter and
 * `snt convert` write with the same settings. The library keeps no global state: any number of
 * threads may convert at once, each with its own arguments. Every function returns its errors;
 * none aborts the program or throws.
 */
#ifndef SONTRA_SONTRA_H
#define SONTRA_SONTRA_H

#include <stddef.h>

#if defined(SONTRA_BUILDING) && defined(__GNUC__)
#define SONTRA_API __attribute__((visibility("default")))
#else
#define SONTRA_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Error codes; sontra_error_text gives each a short English text. */
enum {
  SONTRA_OK = 0,
  SONTRA_CANNOT_READ,        /* the input could not be read */
  SONTRA_NOT_MIDI,           /* the input does not begin with a MIDI header */
  SONTRA_FORMAT_UNSUPPORTED, /* a MIDI file of format 2 */
  SONTRA_CANNOT_WRITE,       /* the output (or the work) could not be written */
  SONTRA_NO_SPACE,           /* ... for want of space on a disk */
  SONTRA_STOPPED,            /* the conversion was stopped */
  SONTRA_NO_MEMORY,          /* memory ran out */
  SONTRA_INVALID_ARGUMENT,   /* a null pointer or a setting out of range */
  SONTRA_NOT_SONTRA,         /* the player's input is no event file (no SONTRA header) */
  SONTRA_DAMAGED             /* the event file ends inside a record or a compressed group */
};

typedef struct sontra_options {
  int compliancy;  /* 0 none, 1 GM (default), 2 GS, 3 XG */
  int compression; /* 0 off (default), 1 on */
  int sysex;       /* 0 keep system exclusives (default), 1 filter them */
  int keep;        /* with compression: 0 standard (the compressed file unless the MIDI file is
                      larger than it; default), 1 the smaller, 2 compressed, 3 uncompressed */
  int earlier;     /* 1: the earlier build's phase 1; 0 (default) the current one */
  int threads;     /* threads one conversion may use, 1 (default) or more; same bytes for any */
} sontra_options;

typedef struct sontra_report {
  int format, tracks; /* as the header says; tracks 0 to 65535 */
  unsigned long long midi_size, uncompressed_size, compressed_size; /* compressed: 0 if off */
  double seconds;                                                   /* song length */
  int kept_compressed; /* 1 when the output is the compressed form */
} sontra_report;

/* The default options. */
SONTRA_API void sontra_options_init(sontra_options* o);

/* Converts size bytes of a MIDI file (or a RIFF RMID file) into an event file: on SONTRA_OK
 * *out holds *out_size bytes, to be freed with sontra_free. o may be NULL for the defaults,
 * report NULL when not wanted (on a failure it holds what was learnt before it). */
SONTRA_API int sontra_convert(const void* midi, size_t size, const sontra_options* o, void** out,
                              size_t* out_size, sontra_report* report);

/* How far a conversion has come: fraction rises from 0 to 1 (1 once it is complete). A nonzero
 * return asks it to stop: no more calls come, and the conversion returns SONTRA_STOPPED with no
 * output (within a few milliseconds, except while a format-0 file is compressed). */
typedef int (*sontra_progress_fn)(void* user, double fraction);

/* sontra_convert, telling its progress to progress(user, fraction) now and then (at most about
 * a thousand times a conversion, each time more than the last) on the calling thread; progress
 * may be NULL. */
SONTRA_API int sontra_convert_progress(const void* midi, size_t size, const sontra_options* o,
                                       void** out, size_t* out_size, sontra_report* report,
                                       sontra_progress_fn progress, void* user);

/* Converts the file midi_path into out_path. The output is written in out_path's folder as a
 * file without a name, which takes out_path's name only once complete: an older file at out_path
 * survives every failure, and a process that ends halfway (by any signal, SIGKILL too) leaves
 * nothing behind. Where that folder's file system has no files without names, the output is
 * written under a temporary name beside out_path (".NAME.XXXXXX", NAME shortened to fit) and
 * renamed once complete; the library installs no signal handler, so a signal that ends the
 * process meanwhile leaves that file. (Replacing an older file takes such a name too, for the
 * instant between its link and the rename.) A new file gets mode 0666 less the umask, which is
 * never changed; a file replaced keeps its permissions. */
SONTRA_API int sontra_convert_file(const char* midi_path, const char* out_path,
                                   const sontra_options* o, sontra_report* report);

SONTRA_API void sontra_free(void* p);
SONTRA_API const char* sontra_error_text(int code);
SONTRA_API const char* sontra_version(void);

/* The player, over an event file in memory (plain or compressed), which must stay valid and
 * unchanged while the player is open: it is read in place, never copied. Every message comes
 * with its status byte, also where the file relies on running status. */
typedef struct sontra_player sontra_player;

/* NULL on failure, with *error (when error is not NULL) set to the code. */
SONTRA_API sontra_player* sontra_player_open(const void* data, size_t size, int* error);
/* The next message: 1 with *seconds (from the start of the song), *bytes and *size set (the
 * bytes stay valid until the next call on this player); 0 at the end; a negative code
 * (-SONTRA_DAMAGED) when the file is damaged there. */
SONTRA_API int sontra_player_next(sontra_player* p, double* seconds, const unsigned char** bytes,
                                  size_t* size);
/* Moves to the first message at or after seconds: the next sontra_player_next returns it.
 * SONTRA_OK, or a code. */
SONTRA_API int sontra_player_seek(sontra_player* p, double seconds);
/* The song length from the header, in seconds. */
SONTRA_API double sontra_player_length(const sontra_player* p);
SONTRA_API void sontra_player_close(sontra_player* p);

#ifdef __cplusplus
}
#endif

#endif /* SONTRA_SONTRA_H */
