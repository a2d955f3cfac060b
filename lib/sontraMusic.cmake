# sontra_convert_music(TARGET FILES... [COMPLIANCY word] [COMPRESSION word] [SYSEX word]
#                      [KEEP word] [EARLIER] [DESTINATION dir])
#
# Converts MIDI files into SONTRA event files while the build runs, with the converter installed
# with the library (sontra::convert), one custom command a file: a file is converted again only
# when it or the converter has changed. Each FILE (relative to the current source folder)
# becomes NAME.snt in DESTINATION (relative to the current binary folder; by default that
# folder itself). The options take snt convert's words or numbers ("gs", "on"); what is not
# given is the library's default.
#
# TARGET: where it is a target already (a game's executable), it is built after its music;
# otherwise a target of that name is made that converts the music, in the default build.
#
#   sontra_convert_music(game music/title.mid music/level.mid COMPLIANCY gs COMPRESSION on
#                        DESTINATION music)
function(sontra_convert_music target)
  cmake_parse_arguments(PARSE_ARGV 1 music "EARLIER" "COMPLIANCY;COMPRESSION;SYSEX;KEEP;DESTINATION"
                        "")
  if(music_KEYWORDS_MISSING_VALUES)
    message(FATAL_ERROR "sontra_convert_music(${target}): ${music_KEYWORDS_MISSING_VALUES} "
                        "needs a value")
  endif()
  set(files ${music_UNPARSED_ARGUMENTS})
  if(NOT files)
    message(FATAL_ERROR "sontra_convert_music(${target}): no MIDI files given")
  endif()
  set(options)
  foreach(option COMPLIANCY COMPRESSION SYSEX KEEP)
    if(DEFINED music_${option})
      string(TOLOWER ${option} name)
      list(APPEND options "--${name}=${music_${option}}")
    endif()
  endforeach()
  if(music_EARLIER)
    list(APPEND options --earlier)
  endif()
  set(destination ${CMAKE_CURRENT_BINARY_DIR})
  if(DEFINED music_DESTINATION)
    get_filename_component(destination "${music_DESTINATION}" ABSOLUTE
                           BASE_DIR ${CMAKE_CURRENT_BINARY_DIR})
  endif()

  set(outputs)
  foreach(file IN LISTS files)
    get_filename_component(input "${file}" ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    get_filename_component(name "${file}" NAME_WLE)
    set(output "${destination}/${name}.snt")
    if(output IN_LIST outputs)
      message(FATAL_ERROR "sontra_convert_music(${target}): two files would become ${output}; "
                          "convert them in calls of their own with different DESTINATIONs")
    endif()
    list(APPEND outputs "${output}")
    add_custom_command(OUTPUT "${output}"
      COMMAND ${CMAKE_COMMAND} -E make_directory "${destination}"
      COMMAND sontra::convert ${options} "${input}" "${output}"
      DEPENDS "${input}" "$<TARGET_FILE:sontra::convert>"
      COMMENT "Converting ${file} into ${name}.snt"
      VERBATIM)
  endforeach()

  if(TARGET ${target})
    # A target of the music's own for each call, which the given one waits for.
    set(n 1)
    while(TARGET ${target}_music_${n})
      math(EXPR n "${n} + 1")
    endwhile()
    add_custom_target(${target}_music_${n} DEPENDS ${outputs})
    add_dependencies(${target} ${target}_music_${n})
  else()
    add_custom_target(${target} ALL DEPENDS ${outputs})
  endif()
endfunction()
