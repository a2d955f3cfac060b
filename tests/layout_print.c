/* The structs of sontra.h as this compiler lays them out from the header alone: a JSON object
 * of each struct's fields and their offsets, its size under "". A binding's idea of a layout
 * is held against it. */
#include <stddef.h>
#include <stdio.h>

#include "sontra/sontra.h"

#define FIELD(T, f) printf("%s\"%s\": %zu", first ? "" : ", ", #f, offsetof(T, f)), first = 0
#define BEGIN(T) printf("%s\"%s\": {\"\": %zu", comma, #T, sizeof(T)), first = 0, comma = ", "
#define END() printf("}")

int main(void) {
  int first = 1;
  const char* comma = "";
  printf("{");
  BEGIN(sontra_options);
  FIELD(sontra_options, compliancy);
  FIELD(sontra_options, compression);
  FIELD(sontra_options, sysex);
  FIELD(sontra_options, keep);
  FIELD(sontra_options, earlier);
  FIELD(sontra_options, threads);
  FIELD(sontra_options, diagnostics);
  FIELD(sontra_options, diagnostics_user);
  END();
  BEGIN(sontra_report);
  FIELD(sontra_report, format);
  FIELD(sontra_report, tracks);
  FIELD(sontra_report, midi_size);
  FIELD(sontra_report, uncompressed_size);
  FIELD(sontra_report, compressed_size);
  FIELD(sontra_report, seconds);
  FIELD(sontra_report, kept_compressed);
  FIELD(sontra_report, length_capped);
  FIELD(sontra_report, diagnostics);
  END();
  BEGIN(sontra_diagnostic);
  FIELD(sontra_diagnostic, kind);
  FIELD(sontra_diagnostic, text);
  FIELD(sontra_diagnostic, place);
  FIELD(sontra_diagnostic, track);
  FIELD(sontra_diagnostic, offset);
  FIELD(sontra_diagnostic, tick);
  FIELD(sontra_diagnostic, count);
  FIELD(sontra_diagnostic, channel);
  FIELD(sontra_diagnostic, key);
  FIELD(sontra_diagnostic, seconds);
  END();
  BEGIN(sontra_message);
  FIELD(sontra_message, seconds);
  FIELD(sontra_message, offset);
  FIELD(sontra_message, size);
  END();
  printf("}\n");
  return 0;
}
