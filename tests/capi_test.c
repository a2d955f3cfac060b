/* The C API from C: conversions in memory and by file against the bytes snt convert writes,
 * the error codes, two threads converting at once, and the player over the result.
 *
 *   capi_test SNT WORKDIR MIDI...
 *   capi_test --full-disk WORKDIR   (a conversion into a full file system; 77: skipped)
 */
#define _POSIX_C_SOURCE 200809L
#include <dirent.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "sontra/sontra.h"

/* Shared by each check through CHECK, and read at the end of main and of check_full_disk to choose
   the exit status. It is a plain int with no lock, so CHECK belongs on the main thread;
   convert_job stores its code in the job instead, to be checked after the join. */
static int failures = 0;

/* A failed check is counted and the test goes on, so code that needs the checked value must still
   guard itself, as main does after a file it cannot read. The message arguments are evaluated
   after the condition and just on failure, so they may show values that the call inside the
   condition has set. At least a format string has to be given. */
#define CHECK(cond, ...)                                         \
  do {                                                           \
    if (!(cond)) {                                               \
      fprintf(stderr, "%s:%d: %s: ", __FILE__, __LINE__, #cond); \
      fprintf(stderr, __VA_ARGS__);                              \
      fputc('\n', stderr);                                       \
      ++failures;                                                \
    }                                                            \
  } while (0)

/* A buffer from malloc that whoever receives it releases with free, not with sontra_free, which is
   for the library's outputs. NULL data with size 0 stands for a file that could not be opened or a
   command that failed. */
typedef struct {
  unsigned char* data;
  size_t size;
} bytes;

/* Finds the length by seeking to the end, then reads the whole file into one block. The size is
   what fread delivered, not what was asked for. */
static bytes read_file(const char* path) {
  bytes b = {NULL, 0};
  FILE* f = fopen(path, "rb");
  if (!f) return b;
  fseek(f, 0, SEEK_END);
  long n = ftell(f);
  fseek(f, 0, SEEK_SET);
  /* An empty file still asks for one byte, so that its data can be told from the NULL of a file
     that did not open. */
  b.data = malloc(n > 0 ? (size_t)n : 1);
  b.size = fread(b.data, 1, (size_t)n, f);
  fclose(f);
  return b;
}

/* Two empty buffers are the same even if their pointers are NULL; testing the size first keeps
   memcmp away from such pointers. */
static int same(const void* a, size_t an, const void* b, size_t bn) {
  return an == bn && (an == 0 || memcmp(a, b, an) == 0);
}

/* What snt convert writes for a file under the options, and otherwise its defaults: those of
 * sontra_options_init. */
static bytes snt_convert(const char* snt, const char* work, const char* midi, int compliancy,
                         int compression) {
  /* Indexed by the compliancy number, so the order must stay that of the option's values 0 to 3. */
  static const char* names[] = {"none", "gm", "gs", "xg"};
  char cmd[4096];
  /* Older .snt files are removed first: if the converter wrote nothing, a result left from an
     earlier call would otherwise be read back as its output. The keep option is not passed, so the
     command uses its default for it. */
  snprintf(cmd, sizeof cmd,
           "rm -f '%s'/*.snt && '%s' convert -q --compliancy %s --compression %s "
           "-o '%s' '%s'",
           work, snt, names[compliancy], compression ? "on" : "off", work, midi);
  bytes none = {NULL, 0};
  /* The empty result differs from any real output, so the caller's comparison reports the failed
     command. */
  if (system(cmd) != 0) return none;
  const char* base = strrchr(midi, '/');
  base = base ? base + 1 : midi;
  char out[4096];
  /* The output takes the input's name up to its last dot: songs/a.b.mid becomes a.b.snt in the
     work folder. The precision of %.*s is the length of that stem, so the name must have an
     extension. */
  snprintf(out, sizeof out, "%s/%.*s.snt", work, (int)(strrchr(base, '.') - base), base);
  return read_file(out);
}

/* Every message the player hands out, as "seconds:size:bytes" lines, and their count. */
static char* events_of(const void* snt, size_t size, size_t* count) {
  /* Starts at a value other than SONTRA_OK, so the check also proves that a successful open writes
     the code. */
  int error = -1;
  sontra_player* p = sontra_player_open(snt, size, &error);
  CHECK(p != NULL && error == SONTRA_OK, "player_open: %s", sontra_error_text(error));
  size_t cap = 1 << 16, len = 0;
  char* text = malloc(cap);
  text[0] = 0;
  *count = 0;
  double seconds;
  const unsigned char* msg;
  size_t n;
  int r;
  while (p && (r = sontra_player_next(p, &seconds, &msg, &n)) == 1) {
    /* Room is kept for three characters a byte, where two hex digits are written, and 32 for the
       time, the size, the separators and the closing zero. A note on at 1.5 s gives
       "1.500000:3:903C64" and a line feed. The new capacity adds the message's own need to the
       doubling, so one very long message fits after a single growth. */
    if (len + 32 + 3 * n >= cap) text = realloc(text, cap = cap * 2 + 3 * n + 32);
    len += (size_t)sprintf(text + len, "%.6f:%zu:", seconds, n);
    for (size_t i = 0; i < n; ++i) len += (size_t)sprintf(text + len, "%02X", msg[i]);
    text[len++] = '\n';
    text[len] = 0;
    ++*count;
  }
  /* The loop has set r whenever p is not NULL, so p is tested first. A result of 0 is the regular
     end; another value here means that the player stopped on an error. */
  CHECK(!p || r == 0, "player_next ended with %d", r);
  sontra_player_close(p);
  return text;
}

/* Seeking back to the time of each of the first events gives that time again. */
static void check_seek_back(const void* snt, size_t size) {
  /* Opens without a place for the error code, which the interface lets a caller leave out. A
     failed open is reported by events_of, which main runs on the same bytes before this. */
  sontra_player* p = sontra_player_open(snt, size, NULL);
  if (!p) return;
  double seconds, again;
  const unsigned char* msg;
  size_t n;
  for (int k = 0; k < 50 && sontra_player_next(p, &seconds, &msg, &n) == 1; ++k) {
    /* The seek goes to the time of the message just read, so the next read must give exactly that
       time, compared as doubles without a tolerance. Times are compared and not messages: where
       several messages share a moment, any of them will do. */
    CHECK(sontra_player_seek(p, seconds) == SONTRA_OK, "seek to %f", seconds);
    CHECK(sontra_player_next(p, &again, &msg, &n) == 1 && again == seconds, "seek to %f gave %f",
          seconds, again);
  }
  sontra_player_close(p);
}

/* One thread's conversion. The main thread fills midi and o before the thread starts and reads
   out, size and code after joining it, so no lock is needed. Both jobs point at the same MIDI
   bytes, which are read through a const pointer. */
typedef struct {
  const bytes* midi;
  sontra_options o;
  void* out;
  size_t size;
  int code;
} job;

/* Thread entry point. The result goes into the job, since CHECK would change the shared failure
   count from two threads. */
static void* convert_job(void* arg) {
  job* j = arg;
  j->code = sontra_convert(j->midi->data, j->midi->size, &j->o, &j->out, &j->size, NULL);
  return NULL;
}

/* Provokes the error codes one at a time with inputs just wrong enough for each, and checks what a
   failure does to the output, the report and the player's error code. */
static void check_errors(void) {
  sontra_options o;
  sontra_options_init(&o);
  CHECK(o.compliancy == 1 && o.compression == 0 && o.threads == 1, "defaults");
  /* Values no failure should leave behind, so the check after the next call shows that the library
     itself cleared both. */
  void* out = (void*)1;
  size_t size = 7;
  sontra_report r;
  CHECK(sontra_convert("hello, world", 12, NULL, &out, &size, &r) == SONTRA_NOT_MIDI, "text");
  CHECK(out == NULL && size == 0, "no output on a failure");
  CHECK(sontra_convert(NULL, 0, NULL, &out, &size, NULL) == SONTRA_NOT_MIDI, "empty");
  /* A complete 14-byte header and no track: length 6, format 2, no tracks, 96 ticks per quarter
     note. The format is what must be refused. */
  static const unsigned char format2[] = {'M', 'T', 'h', 'd', 0, 0, 0, 6, 0, 2, 0, 0, 0, 96};
  CHECK(sontra_convert(format2, sizeof format2, NULL, &out, &size, &r) == SONTRA_FORMAT_UNSUPPORTED,
        "format 2");
  /* The report is filled in as far as the conversion got, so a caller can name the format that was
     refused. */
  CHECK(r.format == 2, "the report holds the format: %d", r.format);
  /* The same bytes gave the format error a moment ago; with a missing out, or the compliancy
     below, the argument error must win. */
  CHECK(sontra_convert(format2, sizeof format2, NULL, NULL, &size, NULL) == SONTRA_INVALID_ARGUMENT,
        "no out");
  /* One past XG, the highest compliancy. */
  o.compliancy = 4;
  CHECK(sontra_convert(format2, sizeof format2, &o, &out, &size, NULL) == SONTRA_INVALID_ARGUMENT,
        "compliancy 4");
  CHECK(sontra_convert_file("/nonexistent/a.mid", "/tmp/x.snt", NULL, NULL) == SONTRA_CANNOT_READ,
        "missing input");
  int error = 0;
  CHECK(sontra_player_open("hello", 5, &error) == NULL && error == SONTRA_NOT_SONTRA, "player");
  CHECK(strcmp(sontra_error_text(SONTRA_NO_SPACE), "no space left on device") == 0, "text");
  CHECK(sontra_version()[0] != 0, "version");
}

static bytes make_midi(int format, int tracks, int notes);

/* What the library tells of itself: its codes' names and texts of either sign, its version,
 * its option words, and the reports and structs of callers built against other versions. */
static void check_contract(void) {
  /* Indexed by the error code. The loop below runs up to SONTRA_DAMAGED, so a code added before or
     at that end needs its name here in the same place. */
  static const char* names[] = {
      "ok",       "cannot_read", "not_midi",  "format_unsupported", "cannot_write",
      "no_space", "stopped",     "no_memory", "invalid_argument",   "not_sontra",
      "damaged"};
  for (int code = 0; code <= SONTRA_DAMAGED; ++code) {
    CHECK(strcmp(sontra_error_name(code), names[code]) == 0, "name of %d: %s", code,
          sontra_error_name(code));
    /* Callers may hand in a code with either sign and must get the same name and text. */
    CHECK(strcmp(sontra_error_name(-code), names[code]) == 0 &&
              strcmp(sontra_error_text(-code), sontra_error_text(code)) == 0,
          "%d and %d differ", code, -code);
  }
  /* The second value is the smallest int, written as a subtraction because its digits alone do not
     fit an int. It has no positive counterpart, so a lookup that simply negates a negative code
     would overflow on it. */
  CHECK(strcmp(sontra_error_name(SONTRA_DAMAGED + 1), "unknown") == 0 &&
            strcmp(sontra_error_name(-2147483647 - 1), "unknown") == 0,
        "unknown codes");
  char version[32];
  snprintf(version, sizeof version, "%d.%d.%d", SONTRA_VERSION_MAJOR, SONTRA_VERSION_MINOR,
           SONTRA_VERSION_PATCH);
  CHECK(strcmp(sontra_version(), version) == 0 && sontra_version_number() == SONTRA_VERSION_NUMBER,
        "version %s, %d", sontra_version(), sontra_version_number());

  /* The defaults, then each option by its word (any case) and by its number. */
  sontra_options o;
  sontra_options_init(&o);
  CHECK(o.compliancy == SONTRA_COMPLIANCY_GM && o.compression == SONTRA_COMPRESSION_OFF &&
            o.sysex == SONTRA_SYSEX_KEEP && o.keep == SONTRA_KEEP_SMALLER && o.earlier == 0 &&
            o.threads == 1,
        "defaults");
  /* The offset in each row says which field the name should reach, so one loop can set by word and
     then look at the struct directly. This relies on each option being an int. */
  static const struct {
    const char *name, *value;
    int want;
    size_t at;
  } set[] = {
      {"compliancy", "GS", 2, offsetof(sontra_options, compliancy)},
      {"compliancy", "0", 0, offsetof(sontra_options, compliancy)},
      {"compression", "on", 1, offsetof(sontra_options, compression)},
      {"sysex", "filter", 1, offsetof(sontra_options, sysex)},
      {"keep", "standard", 0, offsetof(sontra_options, keep)},
      {"keep", "uncompressed", 3, offsetof(sontra_options, keep)},
      {"earlier", "1", 1, offsetof(sontra_options, earlier)},
      {"threads", "1024", 1024, offsetof(sontra_options, threads)},
  };
  for (size_t k = 0; k < sizeof set / sizeof set[0]; ++k) {
    CHECK(sontra_options_set(&o, set[k].name, set[k].value) == SONTRA_OK, "%s %s", set[k].name,
          set[k].value);
    CHECK(*(int*)((char*)&o + set[k].at) == set[k].want, "%s %s", set[k].name, set[k].value);
  }
  /* By now o holds a mix of values other than the defaults, so a refused call that reset or partly
     changed the options would show in the comparison. */
  sontra_options before = o;
  /* Covers an unknown word, numbers outside the range at either end, a number with a letter after
     it, and an option that does not exist. */
  static const char* refused[][2] = {{"compliancy", "mt32"}, {"compliancy", "4"},
                                     {"compression", "2"},   {"threads", "0"},
                                     {"threads", "1x"},      {"colour", "red"}};
  for (size_t k = 0; k < sizeof refused / sizeof refused[0]; ++k)
    CHECK(sontra_options_set(&o, refused[k][0], refused[k][1]) == SONTRA_INVALID_ARGUMENT &&
              memcmp(&o, &before, sizeof o) == 0,
          "%s %s", refused[k][0], refused[k][1]);
  CHECK(strcmp(sontra_option_values("compliancy"), "none, gm, gs or xg (or 0-3)") == 0 &&
            sontra_option_values("colour") == NULL,
        "values");
  /* The value -1 still gives a text, a setting gives its own, and 4, one past XG, gives NULL. */
  CHECK(sontra_option_help("compliancy", -1) != NULL &&
            strstr(sontra_option_help("compliancy", SONTRA_COMPLIANCY_XG), "resonance (71)") &&
            sontra_option_help("compliancy", 4) == NULL,
        "help");
  /* A value out of range has no word, and neither has an option that is a plain count, such as
     threads. */
  CHECK(strcmp(sontra_option_word("keep", SONTRA_KEEP_SMALLER), "smaller") == 0 &&
            sontra_option_word("keep", 4) == NULL && sontra_option_word("threads", 1) == NULL,
        "words");

  /* The report is zeroed before any failure, also the earliest. */
  sontra_report r;
  /* Filled with a nonzero byte so that zeros found afterwards must have been written by the
     library. */
  memset(&r, 0xAB, sizeof r);
  size_t size = 0;
  CHECK(sontra_convert("MThd", 4, NULL, NULL, &size, &r) == SONTRA_INVALID_ARGUMENT, "no out");
  const unsigned char* raw = (const unsigned char*)&r;
  int zero = 1;
  /* Looks at raw bytes rather than fields, so padding between the fields has to be zero as well. */
  for (size_t i = 0; i < sizeof r; ++i) zero = zero && raw[i] == 0;
  CHECK(zero, "the report of an early failure is not zeroed");
  memset(&r, 0xAB, sizeof r);
  CHECK(sontra_convert_file("/nonexistent/a.mid", "/tmp/x.snt", NULL, &r) == SONTRA_CANNOT_READ &&
            r.midi_size == 0 && r.format == 0 && r.length_capped == 0,
        "the report of a missing input");

  /* A caller with larger structs (a later header's): zeros past the fields this library knows
   * are taken as their defaults; anything else there is refused. Its report is zeroed to its
   * size, and written no further. */
  static const unsigned char song[] = {'M', 'T', 'h', 'd', 0,   0, 0, 6, 0, 0, 0,    1,    0,
                                       96,  'M', 'T', 'r', 'k', 0, 0, 0, 4, 0, 0xFF, 0x2F, 0};
  /* The two ints stand for options added by a later header. They lie directly behind the known
     fields, and the size passed to the library covers them. */
  struct {
    sontra_options o;
    int later[2];
  } big;
  /* The size passed for the report covers later but not after, so after shows whether the library
     writes past what it was told. */
  struct {
    sontra_report r;
    unsigned char later[8];
    unsigned char after[8];
  } report;
  memset(&big, 0, sizeof big);
  sontra_options_init_sized(&big.o, sizeof big);
  memset(&report, 0xAB, sizeof report);
  void* out = NULL;
  /* The report's size is given as r plus later, eight bytes more than this library's own report. */
  int code = sontra_convert_sized(song, sizeof song, &big.o, sizeof big, &out, &size, &report.r,
                                  sizeof report.r + sizeof report.later, NULL, NULL);
  CHECK(code == SONTRA_OK && report.r.midi_size == sizeof song, "a larger caller: %s",
        sontra_error_text(code));
  CHECK(report.later[0] == 0 && report.later[7] == 0 && report.after[0] == 0xAB,
        "a larger report is zeroed to its size and no further");
  sontra_free(out);
  /* The same call passed while this was zero. A nonzero value asks for something the library
     cannot know, so it must refuse instead of ignoring it. */
  big.later[1] = 1;
  CHECK(sontra_convert_sized(song, sizeof song, &big.o, sizeof big, &out, &size, NULL, 0, NULL,
                             NULL) == SONTRA_INVALID_ARGUMENT,
        "an option this library does not know");
  /* Eight bytes hold two ints, fewer than the six of the 1.1 options. */
  CHECK(sontra_convert_sized(song, sizeof song, &big.o, 8, &out, &size, NULL, 0, NULL, NULL) ==
            SONTRA_INVALID_ARGUMENT,
        "options smaller than the first version's");
}

/* Defined in capi11.c, which declares the 1.1 structs under the same names as today's header. The
   function therefore takes no struct, and it is declared by hand here so that the two sets of
   declarations do not meet in one source file; both signatures must be changed together. */
int convert_as_1_1(const void* midi, size_t size, void** out, size_t* out_size,
                   unsigned long long* midi_size);

/* A program built against 1.1 converts with the library as it did, the same bytes as today's
 * functions give with the same options. */
static void check_built_against_1_1(void) {
  bytes midi = make_midi(1, 4, 2000);
  void* old = NULL;
  size_t old_size = 0;
  unsigned long long midi_size = 0;
  int failed = convert_as_1_1(midi.data, midi.size, &old, &old_size, &midi_size);
  /* The number names the step in convert_as_1_1: 1 the defaults, 2 the conversion, 3 the bytes
     behind the structs, 4 the report. */
  CHECK(failed == 0, "as 1.1: step %d", failed);
  sontra_options o;
  sontra_options_init(&o);
  o.compression = 1;
  void* now = NULL;
  size_t now_size = 0;
  CHECK(sontra_convert(midi.data, midi.size, &o, &now, &now_size, NULL) == SONTRA_OK &&
            same(old, old_size, now, now_size),
        "as 1.1: other bytes");
  /* Library outputs go back through sontra_free, while the generated MIDI bytes came from malloc. */
  sontra_free(old);
  sontra_free(now);
  free(midi.data);
}

/* An input past 4 GiB (a sparse file: a short song, then one chunk of another kind, skipped)
 * is measured whole, and the keep rule compares the whole size. */
static void check_large_input(const char* work) {
  char path[4096], out_path[4096];
  snprintf(path, sizeof path, "%s/large.mid", work);
  snprintf(out_path, sizeof out_path, "%s/large.snt", work);
  /* 38 bytes: the 14-byte header, a track chunk of 8 + 8 bytes with one note, and the 8-byte head
     of a JUNK chunk that claims 0xFFFFFFFF bytes of data. */
  static const unsigned char song[] = {
      'M', 'T', 'h', 'd', 0,    0,  0,   6,  0,  0, 0, 1,   0,   96,  'M', 'T',  'r',  'k',  0,
      0,   0,   8,   0,   0x90, 60, 100, 96, 60, 0, 0, 'J', 'U', 'N', 'K', 0xFF, 0xFF, 0xFF, 0xFF};
  FILE* f = fopen(path, "wb");
  CHECK(f != NULL, "%s", path);
  if (f == NULL) return;
  fwrite(song, 1, sizeof song, f);
  fclose(f);
  /* 38 + 4294967295 = 4294967333 bytes, which is 37 past 4 GiB. A size cut to 32 bits would come
     out as 37. */
  const unsigned long long size = sizeof song + 0xFFFFFFFFull;
  /* Extending the file supplies the JUNK data as zeros without writing them, so on a file system
     with sparse files it takes hardly any disk space. off_t must be 64 bits wide here. */
  CHECK(truncate(path, (off_t)size) == 0, "a sparse file of %llu bytes", size);
  sontra_options o;
  sontra_options_init(&o);
  o.compression = 1;
  o.keep = SONTRA_KEEP_STANDARD; /* the compressed file unless the MIDI file is larger */
  sontra_report r;
  int code = sontra_convert_file(path, out_path, &o, &r);
  CHECK(code == SONTRA_OK, "large: %s", sontra_error_text(code));
  /* The whole size is far larger than any file this one note needs, so the uncompressed form is
     kept. Measured as 37 bytes, the MIDI file could look smaller than the compressed one and the
     choice could turn. */
  CHECK(r.midi_size == size && r.kept_compressed == 0, "large: midi_size %llu, kept %d",
        r.midi_size, r.kept_compressed);
  unlink(path);
  unlink(out_path);
}

/* The player: batches of messages as sontra_player_next gives them one by one, a damaged end
 * after the messages before it; and the real length of a song longer than the length field. */
static void check_player_contract(void) {
  bytes midi = make_midi(1, 3, 3000);
  void* snt = NULL;
  size_t size = 0;
  CHECK(sontra_convert(midi.data, midi.size, NULL, &snt, &size, NULL) == SONTRA_OK, "convert");
  free(midi.data);
  /* The first pass reads the whole file, the second one without its last three bytes. */
  for (int cut = 0; cut < 2; ++cut) {
    size_t n = cut ? size - 3 : size;
    size_t count = 0;
    /* Taken from the whole file in both passes, so the cut pass can be compared with the beginning
       of it. */
    char* want = events_of(snt, size, &count);
    sontra_player* p = sontra_player_open(snt, n, NULL);
    /* Each read may return up to 100 messages, with their bytes packed into data and found by
       offset and size. The data buffer holds little more than one message of the greatest size, so
       either limit may end a batch. */
    sontra_message m[100];
    unsigned char data[SONTRA_MESSAGE_MAX + 40];
    size_t got = 0, total = 0, len = 0;
    char* text = malloc(strlen(want) + 1);
    text[0] = 0;
    int code;
    /* OK with no messages is the end of the song; an error code ends the loop too, and the checks
       below tell the two apart. */
    while ((code = sontra_player_read(p, m, 100, data, sizeof data, &got)) == SONTRA_OK && got) {
      for (size_t i = 0; i < got; ++i) {
        len += (size_t)sprintf(text + len, "%.6f:%zu:", m[i].seconds, m[i].size);
        for (size_t b = 0; b < m[i].size; ++b)
          len += (size_t)sprintf(text + len, "%02X", data[m[i].offset + b]);
        text[len++] = '\n';
        text[len] = 0;
      }
      total += got;
    }
    if (cut) {
      /* Damage must be reported by a call that hands out nothing, after the good messages have
         been delivered. Just the first len characters are compared, as the text breaks off where
         the cut was met. */
      CHECK(code == SONTRA_DAMAGED && got == 0 && total > 0 && strncmp(text, want, len) == 0,
            "read of a cut file: %s after %zu", sontra_error_name(code), total);
    } else {
      CHECK(code == SONTRA_OK && total == count && strcmp(text, want) == 0, "read: %zu of %zu",
            total, count);
    }
    /* With one byte less than the longest message the call is refused for its argument, even
       though the player already stands at the end or at the damage. */
    CHECK(sontra_player_read(p, m, 100, data, SONTRA_MESSAGE_MAX - 1, &got) ==
              SONTRA_INVALID_ARGUMENT,
          "room for no message");
    sontra_player_close(p);
    free(text);
    free(want);
  }
  sontra_free(snt);

  /* A note at 1000 s: the length field says 999999 units, the song lasts 1000 s. */
  static const unsigned char song[] = {'M', 'T', 'h',  'd',  0,    0,   0, 6, 0,    0,    0, 1,
                                       0,   96,  'M',  'T',  'r',  'k', 0, 0, 0,    12,   0, 0x90,
                                       60,  100, 0x8B, 0xDC, 0x00, 60,  0, 0, 0xFF, 0x2F, 0};
  sontra_report r;
  /* The delta 8B DC 00 is 11 * 16384 + 92 * 128 + 0 = 192000 ticks. At 96 ticks per quarter note
     that is 2000 quarter notes, and at MIDI's default tempo of half a second each, 1000 s. */
  CHECK(sontra_convert(song, sizeof song, NULL, &snt, &size, &r) == SONTRA_OK &&
            r.length_capped == 1 && r.seconds == 1000.0,
        "a long song's report: capped %d, %f s", r.length_capped, r.seconds);
  sontra_player* p = sontra_player_open(snt, size, NULL);
  /* The default options leave compression off, so the uncompressed size is the size of the file
     itself. */
  CHECK(p && sontra_player_length_capped(p) == 1 && sontra_player_length(p) == 1000.0 &&
            sontra_player_compressed(p) == 0 && sontra_player_uncompressed_size(p) == size,
        "a long song's length: %f", sontra_player_length(p));
  double seconds;
  const unsigned char* msg;
  size_t n;
  /* The first message must still come at time 0: asking for the length may not move the reading
     position. */
  CHECK(sontra_player_next(p, &seconds, &msg, &n) == 1 && seconds == 0.0,
        "the length leaves the player where it was");
  sontra_player_close(p);
  sontra_free(snt);
}

/* A MIDI file of the format with `tracks` tracks of `notes` notes each (a delta, note on, a
 * delta, note off in running status), to be freed. */
static bytes make_midi(int format, int tracks, int notes) {
  size_t track_size = (size_t)notes * 8 + 4;
  bytes b;
  b.size = 14 + (size_t)tracks * (8 + track_size);
  b.data = malloc(b.size);
  unsigned char* p = b.data;
  /* The format and the track count each go into the low byte of their field, so both must be below
     256. */
  const unsigned char head[] = {
      'M', 'T', 'h', 'd', 0, 0, 0, 6, 0, (unsigned char)format, 0, (unsigned char)tracks, 0, 96};
  memcpy(p, head, sizeof head);
  p += sizeof head;
  for (int t = 0; t < tracks; ++t) {
    memcpy(p, "MTrk", 4);
    p[4] = (unsigned char)(track_size >> 24);
    p[5] = (unsigned char)(track_size >> 16);
    p[6] = (unsigned char)(track_size >> 8);
    p[7] = (unsigned char)track_size;
    p += 8;
    for (int n = 0; n < notes; ++n) {
      /* Keys step by 7 and stay within 36 to 95: in track 1, note 0 gets key 37, and note 9 gets
         36 + 64 % 60 = 40. */
      unsigned char key = (unsigned char)(36 + (n * 7 + t) % 60);
      /* The track number becomes the MIDI channel in the status byte, so there may be at most 16
         tracks. */
      const unsigned char ev[] = {1, (unsigned char)(0x90 | t), key, 100, 5, key, 0, 0};
      memcpy(p, ev, 7);
      p += 7;
      *p++ = 0; /* a zero delta before the next note on (the last one: before the end) */
    }
    p -= 1;
    const unsigned char end[] = {0, 0xFF, 0x2F, 0};
    memcpy(p, end, sizeof end);
    p += sizeof end;
  }
  b.size = (size_t)(p - b.data);
  return b;
}

/* What log_progress sees during one conversion. Set it up as {0, stop_at, 1, 0.0}: rising starts
   true and stays 0 once a report breaks the order, and stop_at counts reports from 1, so 0 asks
   for no stop. */
typedef struct {
  int calls, stop_at, rising;
  double last;
} progress_log;

static int log_progress(void* user, double fraction) {
  progress_log* l = user;
  /* Each fraction must be strictly greater than the one before, so the first must be above 0.
     Written as a negated condition, it also catches a value that is not a number, for which both
     comparisons are false. */
  if (!(fraction > l->last && fraction <= 1.0)) l->rising = 0;
  l->last = fraction;
  /* A nonzero result asks the library to stop. The count is raised before the comparison, so
     stop_at 1 stops at the first report. */
  return ++l->calls == l->stop_at;
}

/* The progress of large conversions: rising to 1, a bounded number of reports, the same bytes
 * as without it; and a stop asked for at a report stops the conversion with no output. */
static void check_progress(void) {
  /* The large cases hold 400000 notes in total, as one track or as eight, with compression off and
     on and with one or four threads. The last has 20 notes and checks that a tiny song reports its
     completion too. */
  static const struct {
    int format, tracks, notes, compression, threads;
  } cases[] = {{0, 1, 400000, 0, 1}, {0, 1, 400000, 1, 1}, {1, 8, 50000, 0, 1},
               {1, 8, 50000, 1, 1},  {1, 8, 50000, 1, 4},  {1, 2, 10, 0, 1}};
  for (size_t k = 0; k < sizeof cases / sizeof cases[0]; ++k) {
    bytes midi = make_midi(cases[k].format, cases[k].tracks, cases[k].notes);
    sontra_options o;
    sontra_options_init(&o);
    o.compression = cases[k].compression;
    o.threads = cases[k].threads;
    void *plain = NULL, *out = NULL;
    size_t plain_size = 0, size = 0;
    /* The conversion without progress is the reference for the other runs of this case. */
    CHECK(sontra_convert(midi.data, midi.size, &o, &plain, &plain_size, NULL) == SONTRA_OK,
          "case %zu", k);
    progress_log l = {0, 0, 1, 0.0};
    int code =
        sontra_convert_progress(midi.data, midi.size, &o, &out, &size, NULL, log_progress, &l);
    CHECK(code == SONTRA_OK, "case %zu: %s", k, sontra_error_text(code));
    CHECK(same(out, size, plain, plain_size), "case %zu: other bytes with progress", k);
    CHECK(l.rising && l.last == 1.0, "case %zu: progress not rising to 1 (last %f)", k, l.last);
    /* A large song must report at least ten times, a small one at least once, and the upper bound
       holds whatever the size of the input. */
    CHECK(l.calls >= (cases[k].notes > 1000 ? 10 : 1) && l.calls <= 1001, "case %zu: %d reports", k,
          l.calls);
    sontra_free(out);
    /* Stopped at the first report, and at one halfway. */
    for (int at = 1; at <= 2 && cases[k].notes > 1000; ++at) {
      /* The second stop point comes from the count of the full run: after 900 reports it would be
         report 450. */
      progress_log s = {0, at == 1 ? 1 : l.calls / 2, 1, 0.0};
      /* Not NULL on purpose, so the check shows that a stopped conversion clears the pointer. */
      out = (void*)1;
      code = sontra_convert_progress(midi.data, midi.size, &o, &out, &size, NULL, log_progress, &s);
      CHECK(code == SONTRA_STOPPED && out == NULL, "case %zu: stop at report %d gave %s", k,
            s.stop_at, sontra_error_text(code));
      /* Once the function has asked for a stop it must not be called again, so the count stays at
         the report that asked. */
      CHECK(s.calls == s.stop_at, "case %zu: %d reports after the stop", k, s.calls - s.stop_at);
    }
    /* Without a function it is sontra_convert. */
    CHECK(sontra_convert_progress(midi.data, midi.size, &o, &out, &size, NULL, NULL, NULL) ==
                  SONTRA_OK &&
              same(out, size, plain, plain_size),
          "case %zu: no progress function", k);
    sontra_free(out);
    sontra_free(plain);
    free(midi.data);
  }
  progress_log l = {0, 0, 1, 0.0};
  void* out = NULL;
  size_t size = 0;
  /* A failure may report progress, but not the 1.0 that a caller would show as finished. */
  CHECK(sontra_convert_progress("hello", 5, NULL, &out, &size, NULL, log_progress, &l) ==
                SONTRA_NOT_MIDI &&
            l.last < 1.0,
        "text: no completion reported");
}

/* A conversion by file into a file system that fills up (a 1 MiB tmpfs, which needs root):
 * SONTRA_NO_SPACE, the older output as it was, nothing else left in the folder. Returns 77
 * when no such file system can be had, unless CI is set: there the test must run. */
static int check_full_disk(const char* work) {
  /* The output path is built from the folder path, which may itself fill 4096 bytes, so it and the
     command get larger buffers. */
  char small[4096], midi_path[4096], out_path[8192], cmd[8192];
  snprintf(small, sizeof small, "%s/small", work);
  snprintf(midi_path, sizeof midi_path, "%s/full.mid", work);
  snprintf(out_path, sizeof out_path, "%s/full.snt", small);
  mkdir(work, 0755);
  mkdir(small, 0755);
  snprintf(cmd, sizeof cmd, "mount -t tmpfs -o size=1m tmpfs '%s' 2>/dev/null", small);
  /* The user is tested first, so without root no mount is tried. */
  if (geteuid() != 0 || system(cmd) != 0) {
    const char* ci = getenv("CI");
    /* An empty CI variable counts as not set. */
    if (ci != NULL && *ci != 0) {
      fprintf(stderr,
              "CI is set, but no 1 MiB tmpfs could be mounted on %s (that needs root): "
              "the full disk would go untested\n",
              small);
      return 1;
    }
    fprintf(stderr, "skipped: no tmpfs to fill (that needs root)\n");
    return 77;
  }
  /* About 1.6 MB of MIDI. It is written to the work folder outside the small file system, so the
     input has room and just the output meets the limit. */
  bytes midi = make_midi(0, 1, 200000);
  FILE* f = fopen(midi_path, "wb");
  CHECK(f != NULL && fwrite(midi.data, 1, midi.size, f) == midi.size, "cannot write %s", midi_path);
  if (f) fclose(f);
  void* whole = NULL;
  size_t whole_size = 0;
  /* Converts in memory first to prove that the result exceeds 1048576 bytes; if it fitted, the
     conversion below would succeed and the test would say nothing about a full disk. */
  CHECK(sontra_convert(midi.data, midi.size, NULL, &whole, &whole_size, NULL) == SONTRA_OK &&
            whole_size > (1u << 20),
        "the output (%zu bytes) must not fit 1 MiB", whole_size);
  sontra_free(whole);
  free(midi.data);
  /* Puts a small file where the output will go, so that a conversion which overwrites it before
     knowing that the new one fits is noticed. */
  f = fopen(out_path, "wb");
  CHECK(f != NULL && fputs("older", f) >= 0, "cannot write %s", out_path);
  if (f) fclose(f);

  int code = sontra_convert_file(midi_path, out_path, NULL, NULL);
  CHECK(code == SONTRA_NO_SPACE, "a full disk gave %s", sontra_error_text(code));
  bytes out = read_file(out_path);
  CHECK(same(out.data, out.size, "older", 5), "the older output was changed");
  free(out.data);
  DIR* d = opendir(small);
  /* Besides the two directory entries just the older output may be there; a partly written
     temporary file would show up here. */
  for (struct dirent* e; d != NULL && (e = readdir(d)) != NULL;)
    CHECK(strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0 ||
              strcmp(e->d_name, "full.snt") == 0,
          "left in the folder: %s", e->d_name);
  /* Must come before the umount, since an open directory keeps the file system busy. */
  if (d) closedir(d);

  snprintf(cmd, sizeof cmd, "umount '%s'", small);
  CHECK(system(cmd) == 0, "%s", cmd);
  if (failures) fprintf(stderr, "%d failures\n", failures);
  return failures ? 1 : 0;
}

int main(int argc, char** argv) {
  /* Tested before the argument count, as this mode has fewer arguments than the usual run needs.
     It runs the full-disk check alone and passes on its 77 for skipped. */
  if (argc == 3 && strcmp(argv[1], "--full-disk") == 0) return check_full_disk(argv[2]);
  if (argc < 4) {
    fprintf(stderr, "usage: capi_test SNT WORKDIR MIDI...\n");
    return 2;
  }
  const char *snt = argv[1], *work = argv[2];
  /* The result is not looked at, because the folder may exist from an earlier run. */
  mkdir(work, 0755);
  check_errors();
  check_progress();
  check_contract();
  check_built_against_1_1();
  check_large_input(work);
  check_player_contract();
  for (int a = 3; a < argc; ++a) {
    bytes midi = read_file(argv[a]);
    CHECK(midi.data != NULL, "cannot read %s", argv[a]);
    if (!midi.data) continue;
    for (int compliancy = 0; compliancy < 4; ++compliancy) {
      /* Holds the events of the uncompressed form until the compressed form has been played and
         compared with it. */
      char* plain = NULL;
      for (int compression = 0; compression < 2; ++compression) {
        sontra_options o;
        sontra_options_init(&o);
        o.compliancy = compliancy;
        o.compression = compression;
        o.keep = compression ? 2 : 0; /* the compressed form, whatever its size */
        void* out = NULL;
        size_t size = 0;
        sontra_report r;
        int code = sontra_convert(midi.data, midi.size, &o, &out, &size, &r);
        CHECK(code == SONTRA_OK, "%s: %s", argv[a], sontra_error_text(code));
        /* Leaves the rest of this form out. If the uncompressed one failed, plain stays NULL,
           which the check on the compressed form tests before comparing. */
        if (code != SONTRA_OK) continue;
        CHECK(r.midi_size == midi.size && r.kept_compressed == compression, "%s: report", argv[a]);
        /* The output must be the form that the options asked for, so its size is compared with
           that form's entry in the report. */
        CHECK(size == (compression ? r.compressed_size : r.uncompressed_size), "%s: size", argv[a]);
        /* The command is compared just for the uncompressed form here: snt_convert uses the
           default keep rule, while this loop forces the compressed file. The compressed bytes are
           compared after the threads, where both sides use the default. */
        if (compression == 0) {
          bytes want = snt_convert(snt, work, argv[a], compliancy, 0);
          CHECK(same(out, size, want.data, want.size), "%s, compliancy %d: not snt's bytes",
                argv[a], compliancy);
          free(want.data);
        }
        /* By file, the same bytes. */
        char path[4096];
        snprintf(path, sizeof path, "%s/capi.snt", work);
        CHECK(sontra_convert_file(argv[a], path, &o, NULL) == SONTRA_OK, "%s by file", argv[a]);
        bytes file = read_file(path);
        CHECK(same(out, size, file.data, file.size), "%s: by file, other bytes", argv[a]);
        free(file.data);
        /* The player: the same messages from either form; seeking back works. */
        sontra_player* form = sontra_player_open(out, size, NULL);
        CHECK(form && sontra_player_compressed(form) == compression &&
                  sontra_player_uncompressed_size(form) == r.uncompressed_size,
              "%s: the player's form and size", argv[a]);
        sontra_player_close(form);
        size_t count = 0;
        char* events = events_of(out, size, &count);
        CHECK(count > 0, "%s: no events", argv[a]);
        if (compression == 0) {
          /* Hands the text over to plain, which is freed after both forms; the other branch frees
             its own. */
          plain = events;
          check_seek_back(out, size);
        } else {
          /* Compression may change the file but not the music: times, sizes and bytes of all
             messages must match as text. */
          CHECK(plain && strcmp(plain, events) == 0, "%s: compressed plays otherwise", argv[a]);
          free(events);
        }
        sontra_free(out);
      }
      free(plain);
    }
    /* Two threads at once, with the work on threads of their own too, as one alone. */
    job jobs[2];
    for (int k = 0; k < 2; ++k) {
      sontra_options_init(&jobs[k].o);
      jobs[k].o.compression = 1;
      /* One conversion works on a single thread and the other on four, while both run at once, so
         a difference points to state shared between calls or to a result that depends on the
         thread count. */
      jobs[k].o.threads = k == 0 ? 1 : 4;
      jobs[k].midi = &midi;
    }
    pthread_t t[2];
    for (int k = 0; k < 2; ++k) pthread_create(&t[k], NULL, convert_job, &jobs[k]);
    /* Both must have ended before their results are read, and before midi, which they share, is
       freed. */
    for (int k = 0; k < 2; ++k) pthread_join(t[k], NULL);
    CHECK(jobs[0].code == SONTRA_OK && jobs[1].code == SONTRA_OK, "threads");
    CHECK(same(jobs[0].out, jobs[0].size, jobs[1].out, jobs[1].size), "%s: threads differ",
          argv[a]);
    /* Compliancy 1 with compression on matches the jobs, which changed just compression and
       threads from the defaults. */
    bytes want = snt_convert(snt, work, argv[a], 1, 1);
    CHECK(same(jobs[0].out, jobs[0].size, want.data, want.size), "%s: compressed, not snt's",
          argv[a]);
    free(want.data);
    for (int k = 0; k < 2; ++k) sontra_free(jobs[k].out);
    free(midi.data);
  }
  if (failures) fprintf(stderr, "%d failures\n", failures);
  return failures ? 1 : 0;
}
