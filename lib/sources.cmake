# The library's sources, paths from the source root: the one list that libsontra, snt, the
# programs, the fuzzers and the page's build (scripts/web.sh) all take. The player's are the
# part a program that only plays event files needs.
#
#   cmake -DPRINT=ON -P lib/sources.cmake    prints the list, a path a line (on stderr)
set(SONTRA_PLAYER_SOURCES
  format/sontrafile.cpp
  compress/unzipper.cpp
  lib/player.cpp)
set(SONTRA_SOURCES
  ${SONTRA_PLAYER_SOURCES}
  compress/coder.cpp
  compress/zipper.cpp
  midi/settings.cpp
  midi/progress.cpp
  midi/miditime.cpp
  midi/records.cpp
  midi/conversion.cpp
  midi/storage.cpp
  midi/tempomap.cpp
  midi/diagnostics.cpp
  midi/midifile.cpp
  midi/midifile_reader.cpp
  midi/midifile_encoder.cpp
  midi/midifile_diagnostics.cpp
  midi/midifile_ahead.cpp
  midi/mf1to0.cpp
  midi/mf1to0_merge.cpp
  midi/mf1to0_threads.cpp
  midi/mf1to0_retime.cpp
  midi/pipeline.cpp
  midi/converter.cpp
  lib/diagnostics.cpp
  lib/failures.cpp
  lib/placefile.cpp
  lib/sontra.cpp)
if(CMAKE_SCRIPT_MODE_FILE AND PRINT)
  foreach(source IN LISTS SONTRA_SOURCES)
    message("${source}")
  endforeach()
endif()
