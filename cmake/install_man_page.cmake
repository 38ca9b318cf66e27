# Install-time step of Packaging.cmake: writes the man page of MINER_EXECUTABLE with help2man
# (from its --help and --version, with the sections of MINER_MAN_INCLUDE) into MINER_MAN_DIR,
# gzipped, and installs it into share/man/man1.
find_program(MINER_HELP2MAN help2man)
if(NOT MINER_HELP2MAN)
  message(FATAL_ERROR "help2man not found: it writes the man page (scripts/install-deps installs it)")
endif()
find_program(MINER_GZIP gzip)
if(NOT MINER_GZIP)
  message(FATAL_ERROR "gzip not found: it compresses the man page")
endif()

file(MAKE_DIRECTORY "${MINER_MAN_DIR}")
set(_page "${MINER_MAN_DIR}/corvane-gpu-miner.1")
execute_process(
  COMMAND "${MINER_HELP2MAN}" --no-info --section=1 --locale=C.UTF-8 "--name=GPU (CUDA) getwork miner for corvane"
          "--include=${MINER_MAN_INCLUDE}" "--output=${_page}" "${MINER_EXECUTABLE}"
  RESULT_VARIABLE _status)
if(NOT _status EQUAL 0)
  message(FATAL_ERROR "help2man failed (${_status}) on ${MINER_EXECUTABLE}")
endif()
# -n: no name or time stamp in the archive, so the same page gives the same bytes.
execute_process(COMMAND "${MINER_GZIP}" -9 -n -f "${_page}" RESULT_VARIABLE _status)
if(NOT _status EQUAL 0)
  message(FATAL_ERROR "gzip failed (${_status}) on ${_page}")
endif()
file(INSTALL DESTINATION "${CMAKE_INSTALL_PREFIX}/share/man/man1" TYPE FILE FILES "${_page}.gz")
