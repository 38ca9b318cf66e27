# Sanitizer builds: MINER_SANITIZE=address,undefined or thread instruments every target of the
# tree (our code, BLAKE3 and the tests alike). Any report ends the process: UndefinedBehavior
# findings are not recoverable, and AddressSanitizer halts on its first error by default.
set(MINER_SANITIZE "" CACHE STRING "Sanitizers for the whole tree: address,undefined | address | undefined | thread")
set_property(CACHE MINER_SANITIZE PROPERTY STRINGS "" "address,undefined" "address" "undefined" "thread")

if(MINER_SANITIZE)
  if(NOT MINER_SANITIZE MATCHES "^(address,undefined|undefined,address|address|undefined|thread)$")
    message(FATAL_ERROR "MINER_SANITIZE must be address,undefined, address, undefined or thread, "
                        "got '${MINER_SANITIZE}'")
  endif()
  if(MINER_DEVICE STREQUAL "cuda")
    message(FATAL_ERROR "MINER_SANITIZE needs the host stand-in device (MINER_DEVICE=cpu)")
  endif()
  message(STATUS "Sanitizers: ${MINER_SANITIZE}")
  add_compile_options(-fsanitize=${MINER_SANITIZE} -fno-sanitize-recover=all -fno-omit-frame-pointer)
  add_link_options(-fsanitize=${MINER_SANITIZE})
endif()

# Fuzzing builds (clang only): MINER_FUZZ=ON links the targets in tests/fuzz with libFuzzer and
# compiles everything else with its coverage instrumentation. Without it the same targets are
# built as plain programs that replay their corpus once, as tests of every tree.
option(MINER_FUZZ "Build the tests/fuzz targets with libFuzzer (clang)" OFF)
if(MINER_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "MINER_FUZZ needs clang (configure with CC=clang CXX=clang++)")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()
