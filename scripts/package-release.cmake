# The packages' own Release build, made by cpack before it installs from it (the CPack project
# config file that the root CMakeLists.txt names). Whatever the build folder cpack runs in
# (scripts/run.sh's RelWithDebInfo, a sanitizer's, a test-only one), the packages hold a Release
# build for /usr, which puts the libraries in the multiarch folder; it is made with the folder's
# compilers and generator, below the folder (package-release/), and again only where a source
# changed. The build's output goes to a log there, shown in part if it fails.
if(NOT DEFINED CPACK_MID2SNT_RELEASE_DIR)
  return()
endif()
set(release "${CPACK_MID2SNT_RELEASE_DIR}")
file(MAKE_DIRECTORY "${release}")
if(DEFINED ENV{CMAKE_BUILD_PARALLEL_LEVEL})
  set(jobs $ENV{CMAKE_BUILD_PARALLEL_LEVEL})
else()
  cmake_host_system_information(RESULT jobs QUERY NUMBER_OF_LOGICAL_CORES)
endif()

# Runs a step of the build with its output in release/NAME.log; a failure ends cpack with the
# log's end.
function(mid2snt_release_step name)
  set(log "${release}/${name}.log")
  execute_process(COMMAND ${ARGN} OUTPUT_FILE "${log}" ERROR_FILE "${log}"
                  RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    file(STRINGS "${log}" lines)
    list(LENGTH lines n)
    if(n GREATER 40)
      math(EXPR first "${n} - 40")
      list(SUBLIST lines ${first} 40 lines)
    endif()
    list(JOIN lines "\n" tail)
    message(FATAL_ERROR "CPack: the packages' Release build failed (${name}: ${log}):\n${tail}")
  endif()
endfunction()

message(STATUS "CPack: building the packages' Release tree in ${release}")
mid2snt_release_step(configure "${CPACK_MID2SNT_CMAKE}" -S "${CPACK_MID2SNT_SOURCE_DIR}"
  -B "${release}" -G "${CPACK_MID2SNT_GENERATOR}"
  "-DCMAKE_C_COMPILER=${CPACK_MID2SNT_C_COMPILER}"
  "-DCMAKE_CXX_COMPILER=${CPACK_MID2SNT_CXX_COMPILER}"
  -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr -DBUILD_TESTING=OFF
  -DMID2SNT_LIBRARY_ONLY=OFF -DMID2SNT_SANITIZE=OFF -DMID2SNT_TSAN=OFF -DMID2SNT_FUZZ=OFF
  -DMID2SNT_BENCH=OFF -DMID2SNT_WERROR=OFF)
mid2snt_release_step(build "${CPACK_MID2SNT_CMAKE}" --build "${release}" --config Release
  --parallel ${jobs})
set(CPACK_BUILD_CONFIG Release)
