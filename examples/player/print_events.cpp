// Prints the events of a SONTRA event file, one line each: the time in units and in seconds,
// then the message's bytes in hexadecimal.
//
//   print_events song.snt           every event
//   print_events song.snt 2048      the events from time unit 2048 on
#include <sontra/player.h>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
  if (argc != 2 && argc != 3) {
    std::fprintf(stderr, "usage: print_events FILE.snt [FROM-UNITS]\n");
    return 2;
  }
  sontra::Player player;
  if (!player.OpenFile(argv[1])) {
    std::fprintf(stderr, "print_events: %s: %s\n", argv[1], player.ErrorText());
    return 1;
  }
  if (argc == 3 && !player.Seek(std::strtoull(argv[2], nullptr, 10))) {
    std::fprintf(stderr, "print_events: %s: %s\n", argv[1], player.ErrorText());
    return 1;
  }
  for (sontra::Event e; player.Next(e);) {
    std::printf("%llu %.6f", static_cast<unsigned long long>(e.time), e.seconds);
    for (size_t i = 0; i < e.size; ++i) std::printf(" %02X", e.bytes[i]);
    std::printf("\n");
  }
  if (player.Error() != sontra::Status::kOk) {
    std::fprintf(stderr, "print_events: %s: %s\n", argv[1], player.ErrorText());
    return 1;
  }
  return 0;
}
