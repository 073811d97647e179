# The Windows build under Wine, its output piped into a Linux program that reads a little and
# leaves (`vek_packer.exe game.QOR | head -c 300`): the write that finds no reader fails as a
# pipe with no process at its other end, which ends nothing. The archive is made whole and the
# run ends with status 0; standard error says that the output was closed and the archive is
# complete. Run as: cmake -D THIS_TOOL=... -D EMULATOR=... -D WORK=... -P closed_pipe_under_wine.cmake
find_program(BASH bash)
find_program(HEAD head)
if(NOT BASH OR NOT HEAD)
  message("SKIPPED: needs bash and head")
  return()
endif()
file(REMOVE_RECURSE "${WORK}")
string(REPEAT "m" 240 name)
file(WRITE "${WORK}/game/${name}" "m")
string(REPEAT "${name}\r\n" 2000 listing)
file(WRITE "${WORK}/game.QOR" "${listing}")
file(WRITE "${WORK}/pipe.sh" [==[
"$1" "$2" game.QOR 2>error.txt | head -c 300 >/dev/null
echo "${PIPESTATUS[0]}"
]==])
execute_process(COMMAND ${BASH} pipe.sh "${EMULATOR}" "${THIS_TOOL}"
                WORKING_DIRECTORY "${WORK}" OUTPUT_VARIABLE status
                OUTPUT_STRIP_TRAILING_WHITESPACE)
file(READ "${WORK}/error.txt" told)
if(NOT status STREQUAL "0")
  message(FATAL_ERROR "status ${status}: ${told}")
endif()
file(SIZE "${WORK}/game.VEK" size)
# The tables (2000 records of 256 bytes and their offsets), then 2000 members of 8 bytes.
if(NOT size EQUAL 536024)
  message(FATAL_ERROR "the archive has ${size} bytes, not 536024: ${told}")
endif()
file(GLOB left "${WORK}/.vek_packer-*")
if(left)
  message(FATAL_ERROR "left behind: ${left}")
endif()
if(NOT told MATCHES "^vek_packer: the output was closed .*; game.VEK is complete\\.")
  message(FATAL_ERROR "standard error said: ${told}")
endif()
message(STATUS "packed whole with its output closed: ${told}")
