// A game's loop that plays its music: at each frame (60 a second) the messages that have
// fallen due go to the synthesizer. Here there is no sound device: the "synthesizer" prints each
// message (its time in units and seconds, then its bytes, as print_events does), and the frames
// follow each other as fast as the loop goes, where a game would wait for the screen.
//
//   game [MUSIC_FOLDER]        plays title.snt, then "first level.snt"
#include <sontra/player.h>

#include <cstdint>
#include <cstdio>
#include <string>

namespace {

constexpr uint64_t kFramesPerSecond = 60;

// What a game would hand to its synthesizer.
void Send(const sontra::Event& e) {
  std::printf("%llu %.6f", static_cast<unsigned long long>(e.time), e.seconds);
  for (size_t i = 0; i < e.size; ++i) std::printf(" %02X", e.bytes[i]);
  std::printf("\n");
}

// Plays one song to its end, frame by frame; false when it cannot.
bool Play(sontra::Player& player, const std::string& path) {
  if (!player.OpenFile(path.c_str())) {
    std::fprintf(stderr, "game: %s: %s\n", path.c_str(), player.ErrorText());
    return false;
  }
  std::printf("song %s: %.3f s%s\n", path.substr(path.rfind('/') + 1).c_str(),
              player.LengthUnits() / double(sontra::kUnitsPerSecond),
              player.Compressed() ? ", compressed" : "");
  sontra::Event next;
  bool pending = player.Next(next);
  for (uint64_t frame = 1; pending; ++frame) {
    // The frame ends at frame / 60 s: everything before then is due.
    const uint64_t end = frame * sontra::kUnitsPerSecond / kFramesPerSecond;
    while (pending && next.time < end) {
      Send(next);
      pending = player.Next(next);
    }
    // ... the game's own work for the frame: input, the world, the screen ...
  }
  if (player.Error() != sontra::Status::kOk) {
    std::fprintf(stderr, "game: %s: %s\n", path.c_str(), player.ErrorText());
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string music = argc > 1 ? argv[1] : GAME_MUSIC;
  sontra::Player player;  // one for the whole game: it allocates once
  for (const char* song : {"title.snt", "first level.snt"}) {
    if (!Play(player, music + "/" + song)) return 1;
  }
  return 0;
}
