/* Converts a MIDI file into a SONTRA event file in memory with libsontra, and writes it out.
 *
 *   convert SONG.MID SONG.SNT [--compress]
 */
#include <sontra/sontra.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

int main(int argc, char** argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: convert SONG.MID SONG.SNT [--compress]\n");
    return 2;
  }
  FILE* in = fopen(argv[1], "rb");
  if (!in) {
    perror(argv[1]);
    return 1;
  }
  size_t size = 0, cap = 1 << 16;
  unsigned char* midi = malloc(cap);
  /* Doubling the buffer as soon as it is full (65536 to 131072) keeps cap - size above zero; a
     zero-byte fread would return 0 and look like the end of the file. */
  for (size_t n; midi && (n = fread(midi + size, 1, cap - size, in)) > 0;)
    if ((size += n) == cap) midi = realloc(midi, cap *= 2);
  fclose(in);

  sontra_options o;
  sontra_options_init(&o);
  /* The argc test comes first because argv[3] is null when just two names are given. */
  o.compression = argc > 3 && strcmp(argv[3], "--compress") == 0;
  void* snt;
  size_t snt_size;
  sontra_report r;
  int e = sontra_convert(midi, size, &o, &snt, &snt_size, &r);
  free(midi);
  if (e != SONTRA_OK) {
    fprintf(stderr, "%s: %s\n", argv[1], sontra_error_text(e));
    return 1;
  }
  FILE* out = fopen(argv[2], "wb");
  int ok = out && fwrite(snt, 1, snt_size, out) == snt_size;
  /* Buffered bytes may reach the disk only at fclose, so a failure here counts as a failed write
     even after a full fwrite. */
  if (out && fclose(out) != 0) ok = 0;
  sontra_free(snt);
  if (!ok) {
    perror(argv[2]);
    return 1;
  }
  printf("format %d, %d tracks, %.2f s: %zu bytes%s\n", r.format, r.tracks, r.seconds, snt_size,
         r.kept_compressed ? " (compressed)" : "");
  return 0;
}
