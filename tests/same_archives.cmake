# Packs the same listings with this build's tool and with another build's, and requires
# byte-identical archives. Run as: cmake -D THIS_TOOL=... -D EMULATOR=... -D OTHER_TOOL=...
#   -D WORK=... -P same_archives.cmake
if(NOT EXISTS "${OTHER_TOOL}")
  message("SKIPPED: no other build at ${OTHER_TOOL}")
  return()
endif()
get_filename_component(examples "${CMAKE_CURRENT_LIST_DIR}/../examples" ABSOLUTE)
file(REMOVE_RECURSE "${WORK}")
foreach(side this other)
  set(dir "${WORK}/${side}")
  file(COPY "${examples}/demo.QOR" "${examples}/demo" DESTINATION "${dir}")
  file(COPY "${examples}/demo.QOR" "${examples}/demo" DESTINATION "${dir}/日本 mods")
  # Members of every length modulo 8, in sub-folders named with '\' and '/'.
  set(listing "")
  foreach(length RANGE 0 17)
    string(REPEAT "m" ${length} bytes)
    file(WRITE "${dir}/mix/sub/m${length}.bin" "${bytes}")
    string(APPEND listing "sub\\m${length}.bin\r\n")
  endforeach()
  string(APPEND listing "sub/m3.bin\nsub\\m8.bin")
  file(WRITE "${dir}/mix.QOR" "${listing}")
endforeach()

foreach(listing demo.QOR mix.QOR "日本 mods/demo.QOR")
  execute_process(COMMAND ${EMULATOR} "${THIS_TOOL}" ${listing}
                  WORKING_DIRECTORY "${WORK}/this" RESULT_VARIABLE this_status OUTPUT_QUIET)
  execute_process(COMMAND "${OTHER_TOOL}" ${listing}
                  WORKING_DIRECTORY "${WORK}/other" RESULT_VARIABLE other_status OUTPUT_QUIET)
  if(NOT this_status EQUAL 0 OR NOT other_status EQUAL 0)
    message(FATAL_ERROR "${listing}: exit status ${this_status} here, ${other_status} there")
  endif()
  string(REPLACE ".QOR" ".VEK" archive "${listing}")
  execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files
                          "${WORK}/this/${archive}" "${WORK}/other/${archive}"
                  RESULT_VARIABLE differ)
  if(differ)
    message(FATAL_ERROR "${archive} differs between the two builds")
  endif()
  message(STATUS "${archive}: identical")
endforeach()
