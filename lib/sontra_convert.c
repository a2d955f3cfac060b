/* sontra-convert: one MIDI file into a SONTRA event file through the C API, for builds where
 * snt is not installed (the CMake package's sontra_convert_music runs it) and for scripts. The
 * bytes are those snt convert writes with the same options.
 *
 *   sontra-convert [--compliancy WORD] [--compression WORD] [--sysex WORD] [--keep WORD]
 *                  [--earlier] [--threads N] INPUT.mid OUTPUT.snt
 *
 * Options are snt convert's, each a word of the library's or its number, as --NAME VALUE or
 * --NAME=VALUE; the library checks them. The output takes its name only once complete, so an
 * interrupted build leaves no half-written file for the next one to trust. Nothing is printed
 * on success; a failure is one line on stderr and exit status 1, a usage error exit status 2.
 */
#include <sontra/sontra.h>
#include <stdio.h>
#include <string.h>

static const char kProgram[] = "sontra-convert";
/* The options the help lists; any other name is handed to the library all the same. */
static const char* const kOptions[] = {"compliancy", "compression", "sysex", "keep", "threads"};

static int Usage(const char* what, const char* detail) {
  fprintf(stderr, "%s: %s%s\nTry '%s --help'.\n", kProgram, what, detail, kProgram);
  return 2;
}

/* Prints text indented by six spaces, in lines of at most 78 columns. */
static void PrintWrapped(const char* text) {
  while (*text) {
    size_t n = strlen(text);
    if (n > 72) {
      n = 72;
      while (n > 0 && text[n] != ' ') --n;
      if (n == 0) n = strcspn(text, " ");
    }
    printf("      %.*s\n", (int)n, text);
    text += n;
    while (*text == ' ') ++text;
  }
}

static void Help(void) {
  printf("usage: %s [OPTIONS] INPUT.mid OUTPUT.snt\n\n", kProgram);
  printf("Converts a Standard MIDI File into a SONTRA event file (libsontra %s).\n\n",
         sontra_version());
  for (size_t i = 0; i < sizeof kOptions / sizeof kOptions[0]; ++i) {
    const char* help = sontra_option_help(kOptions[i], -1);
    printf("  --%s: %s\n", kOptions[i], sontra_option_values(kOptions[i]));
    if (help) PrintWrapped(help);
  }
  const char* earlier = sontra_option_help("earlier", -1);
  printf("  --earlier\n");
  PrintWrapped(earlier ? earlier : "the earlier build's phase 1");
  printf(
      "\nWhat is not given is the library's default. Exit status: 0, 1 when the conversion\n"
      "fails, 2 for a usage error.\n");
}

/* Sets the option NAME (the text after "--", up to value) to value; 0, or the usage error's
 * exit status. */
static int SetOption(sontra_options* o, const char* name, size_t name_size, const char* value) {
  char key[64];
  if (name_size == 0 || name_size >= sizeof key) return Usage("unknown option --", name);
  memcpy(key, name, name_size);
  key[name_size] = '\0';
  if (!sontra_option_values(key)) return Usage("unknown option --", key);
  if (sontra_options_set(o, key, value) == SONTRA_OK) return 0;
  fprintf(stderr, "%s: --%s: '%s' is not one of %s\nTry '%s --help'.\n", kProgram, key, value,
          sontra_option_values(key), kProgram);
  return 2;
}

int main(int argc, char** argv) {
  sontra_options o;
  sontra_options_init(&o);
  const char* files[2];
  int nfiles = 0, options_end = 0;
  for (int i = 1; i < argc; ++i) {
    const char* a = argv[i];
    if (options_end || a[0] != '-' || a[1] == '\0') {
      if (nfiles == 2) return Usage("one input and one output expected, not also ", a);
      files[nfiles++] = a;
    } else if (strcmp(a, "--") == 0) {
      options_end = 1;
    } else if (strcmp(a, "-h") == 0 || strcmp(a, "--help") == 0) {
      Help();
      return 0;
    } else if (strcmp(a, "-V") == 0 || strcmp(a, "--version") == 0) {
      printf("%s %s\n", kProgram, sontra_version());
      return 0;
    } else if (strcmp(a, "--earlier") == 0) {
      int e = SetOption(&o, "earlier", strlen("earlier"), "1");
      if (e) return e;
    } else if (a[1] == '-') {
      const char* name = a + 2;
      const char* eq = strchr(name, '=');
      int e;
      if (eq) {
        e = SetOption(&o, name, (size_t)(eq - name), eq + 1);
      } else if (i + 1 < argc) {
        e = SetOption(&o, name, strlen(name), argv[++i]);
      } else {
        return Usage("a value expected after ", a);
      }
      if (e) return e;
    } else {
      return Usage("unknown option ", a);
    }
  }
  if (nfiles != 2) return Usage("an input and an output expected", "");

  sontra_report r;
  int e = sontra_convert_file(files[0], files[1], &o, &r);
  if (e != SONTRA_OK) {
    /* (A failure to write is the output's; every other one the input's.) */
    const char* name = e == SONTRA_CANNOT_WRITE || e == SONTRA_NO_SPACE ? files[1] : files[0];
    fprintf(stderr, "%s: %s: %s\n", kProgram, name, sontra_error_text(e));
    return 1;
  }
  return 0;
}
