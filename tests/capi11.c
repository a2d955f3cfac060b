/* A program built against the library's 1.1 header, as such programs stand: its structs (the
 * options of six ints, the report without length_capped) and the functions it calls by their
 * names, declared here as that header declared them; no part of today's header is seen. */
#include <stddef.h>
#include <stdlib.h>
#include <string.h>

typedef struct sontra_options {
  int compliancy, compression, sysex, keep, earlier, threads;
} sontra_options;

typedef struct sontra_report {
  int format, tracks;
  unsigned long long midi_size, uncompressed_size, compressed_size;
  double seconds;
  int kept_compressed;
} sontra_report;

void sontra_options_init(sontra_options* o);
int sontra_convert(const void* midi, size_t size, const sontra_options* o, void** out,
                   size_t* out_size, sontra_report* report);
void sontra_free(void* p);

/* Converts with the 1.1 defaults but compression on; every byte the program owns past its
 * structs must stay as it was. 0 on success, else a number saying what went wrong. */
int convert_as_1_1(const void* midi, size_t size, void** out, size_t* out_size,
                   unsigned long long* midi_size) {
  struct {
    sontra_options o;
    unsigned char after_o[16];
    sontra_report r;
    unsigned char after_r[16];
  } s;
  memset(&s, 0xA5, sizeof s);
  sontra_options_init(&s.o);
  if (s.o.compliancy != 1 || s.o.compression != 0 || s.o.threads != 1) return 1;
  s.o.compression = 1;
  if (sontra_convert(midi, size, &s.o, out, out_size, &s.r) != 0) return 2;
  for (size_t i = 0; i < sizeof s.after_o; ++i)
    if (s.after_o[i] != 0xA5 || s.after_r[i] != 0xA5) return 3;
  if (s.r.midi_size != size || s.r.kept_compressed != (*out_size == s.r.compressed_size)) return 4;
  *midi_size = s.r.midi_size;
  return 0;
}
