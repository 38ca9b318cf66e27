# The official BLAKE3 C implementation, compiled from the sources Debian's librust-blake3-dev
# installs: on x86-64 with its assembly and runtime dispatch, elsewhere the portable C alone.
file(GLOB _blake3_dirs LIST_DIRECTORIES true "/usr/share/cargo/registry/blake3-*/c")
list(SORT _blake3_dirs)
list(LENGTH _blake3_dirs _blake3_count)
if(_blake3_count EQUAL 0)
  message(FATAL_ERROR "BLAKE3 C sources not found under /usr/share/cargo/registry/blake3-*/c; "
                      "run scripts/install-deps (package librust-blake3-dev)")
endif()
list(GET _blake3_dirs -1 BLAKE3_SOURCE_DIR)
message(STATUS "BLAKE3 sources: ${BLAKE3_SOURCE_DIR}")

add_library(blake3 STATIC
  ${BLAKE3_SOURCE_DIR}/blake3.c
  ${BLAKE3_SOURCE_DIR}/blake3_dispatch.c
  ${BLAKE3_SOURCE_DIR}/blake3_portable.c)
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$")
  target_sources(blake3 PRIVATE
    ${BLAKE3_SOURCE_DIR}/blake3_sse2_x86-64_unix.S
    ${BLAKE3_SOURCE_DIR}/blake3_sse41_x86-64_unix.S
    ${BLAKE3_SOURCE_DIR}/blake3_avx2_x86-64_unix.S
    ${BLAKE3_SOURCE_DIR}/blake3_avx512_x86-64_unix.S)
  message(STATUS "BLAKE3: x86-64 assembly with runtime dispatch")
else()
  # Without the assembly the dispatcher must not reference it (32-bit x86 would), and NEON
  # would need blake3_neon.c on AArch64.
  target_compile_definitions(blake3 PRIVATE
    BLAKE3_NO_SSE2 BLAKE3_NO_SSE41 BLAKE3_NO_AVX2 BLAKE3_NO_AVX512 BLAKE3_USE_NEON=0)
  message(STATUS "BLAKE3: portable C (${CMAKE_SYSTEM_PROCESSOR})")
endif()
target_include_directories(blake3 SYSTEM PUBLIC ${BLAKE3_SOURCE_DIR})
set_target_properties(blake3 PROPERTIES C_STANDARD 99 POSITION_INDEPENDENT_CODE ON)
