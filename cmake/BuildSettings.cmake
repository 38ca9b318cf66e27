# Build settings of the miner. Each executable gets its own generated header
# (build_settings.h) through miner_settings_header(); tests build executables with other values.

option(POOL_LOCKED "Accept only the official pool (OFF enables --node and any --pool-url)" ON)
set(OFFICIAL_POOL_HOST "127.0.0.1" CACHE STRING "The only pool host a locked build accepts")
set(DEV_ADDRESS "94ef9f6b76aa719aa039b22e673ce5f4f586d5b00907dd53c4fbe8db4f7f9ddda3a0b7a1"
    CACHE STRING "Developer fee address: 64 hex characters and an 8-hex BLAKE3 checksum")
set(POOL_SIG_DOMAIN "CORVANE_POOL_SIG1" CACHE STRING "Prefix of every signed message (17 ASCII characters)")

# The version, said once in project(): version.h for every target that prints it (target
# miner_version). Kept apart from the build settings, which link the seed.
configure_file("${PROJECT_SOURCE_DIR}/cmake/version.h.in" "${CMAKE_BINARY_DIR}/generated/version.h" @ONLY)
add_library(miner_version INTERFACE)
target_include_directories(miner_version INTERFACE "${CMAKE_BINARY_DIR}/generated")

# Fails configuration with a message naming the setting; never echoes the seed.
function(_miner_check_settings locked host dev domain)
  if(host STREQUAL "" OR host MATCHES "[ \t/:@?#]")
    message(FATAL_ERROR "OFFICIAL_POOL_HOST must be a bare host name or address, got '${host}'")
  endif()
  if(NOT dev MATCHES "^[0-9a-fA-F]+$")
    message(FATAL_ERROR "DEV_ADDRESS must be 72 hex characters, got '${dev}'")
  endif()
  string(LENGTH "${dev}" _len)
  if(NOT _len EQUAL 72)
    message(FATAL_ERROR "DEV_ADDRESS must be 72 hex characters (address and checksum), got ${_len}")
  endif()
  string(LENGTH "${domain}" _len)
  if(NOT _len EQUAL 17 OR NOT domain MATCHES "^[ -~]+$")
    message(FATAL_ERROR "POOL_SIG_DOMAIN must be 17 printable ASCII characters, got ${_len}: '${domain}'")
  endif()
endfunction()

# The signing seed (64 hex characters) never enters the cache, so neither CMakeCache.txt nor
# `cmake -LA` shows it: POOL_SIGNING_SEED_FILE names a file holding it, read at every configure,
# and only the path is cached (a -DPOOL_SIGNING_SEED was turned into such a file before project(),
# by SigningSeedIntake.cmake). Without it, the built-in development seed is used.
#
# The files of the build tree that hold the seed, all in the 0700 directory settings/:
#   signing_seed.hex       the resolved seed (0600), which build steps read (MINER_SIGNING_SEED_FILE)
#   pool_signing_seed.cpp  its definition of miner::build::kPoolSigningSeed (0600)
#   pool_signing_seed.o    that source compiled (0600), the one object that holds the seed
# and the executables that link that object (miner_settings_header), which are linked 0700. No
# other object or library holds it: build_settings.h only declares the seed.
if(POOL_SIGNING_SEED_FILE STREQUAL "")
  set(_miner_seed "${_miner_dev_seed}")
else()
  if(NOT EXISTS "${POOL_SIGNING_SEED_FILE}" OR IS_DIRECTORY "${POOL_SIGNING_SEED_FILE}")
    message(FATAL_ERROR "POOL_SIGNING_SEED_FILE: no such file: ${POOL_SIGNING_SEED_FILE}")
  endif()
  file(READ "${POOL_SIGNING_SEED_FILE}" _miner_seed LIMIT 4096)
  string(STRIP "${_miner_seed}" _miner_seed)
  _miner_check_seed("${_miner_seed}" "the content of POOL_SIGNING_SEED_FILE")
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${POOL_SIGNING_SEED_FILE}")
endif()
_miner_write_private("${MINER_SIGNING_SEED_FILE}" "${_miner_seed}\n")

# "0a1b..." -> "0x0a,0x1b,..."
function(_miner_hex_to_c_bytes hex out)
  string(REGEX REPLACE "([0-9a-fA-F][0-9a-fA-F])" "0x\\1," _bytes "${hex}")
  string(REGEX REPLACE ",$" "" _bytes "${_bytes}")
  set(${out} "${_bytes}" PARENT_SCOPE)
endfunction()

# The seed object, compiled by a command of its own under umask 077 (cmake/owner_only.sh): it is
# created 0600 in settings/, not in a target's object directory, which others may read. It holds
# data only, the seed's 32 bytes, so the compiler with CMAKE_CXX_FLAGS (a target, a sysroot) is all
# it needs, and as position-independent code it fits every executable of the tree.
set(_miner_owner_only sh "${PROJECT_SOURCE_DIR}/cmake/owner_only.sh")
set(_miner_seed_source "${_miner_settings_dir}/pool_signing_seed.cpp")
set(_miner_seed_object "${_miner_settings_dir}/pool_signing_seed.o")
_miner_hex_to_c_bytes("${_miner_seed}" MINER_SEED_BYTES)
configure_file("${PROJECT_SOURCE_DIR}/cmake/pool_signing_seed.cpp.in" "${_miner_seed_source}" @ONLY
               FILE_PERMISSIONS OWNER_READ OWNER_WRITE)
unset(MINER_SEED_BYTES)
unset(_miner_seed)
separate_arguments(_miner_seed_flags UNIX_COMMAND "${CMAKE_CXX_FLAGS}")
add_custom_command(OUTPUT "${_miner_seed_object}"
  COMMAND ${_miner_owner_only} "${CMAKE_CXX_COMPILER}" ${_miner_seed_flags} -fPIC -c "${_miner_seed_source}"
          -o "${_miner_seed_object}"
  DEPENDS "${_miner_seed_source}" "${PROJECT_SOURCE_DIR}/cmake/owner_only.sh"
  COMMENT "Compiling the pool signing seed into settings/pool_signing_seed.o"
  VERBATIM)
add_custom_target(pool_signing_seed DEPENDS "${_miner_seed_object}")

# miner_settings_header(<executable> [POOL_LOCKED ON|OFF] [OFFICIAL_POOL_HOST h] [DEV_ADDRESS a]
#                       [POOL_SIG_DOMAIN d])
# Generates build_settings.h for <executable> only (unnamed settings take the cache values) and
# links the seed object into it. Only executables take it, never a library, whose objects and
# archive would hold the seed for every program that links them; and they are linked under umask
# 077, so that the file is 0700 from its first byte. An installed copy (`cmake --install`, the
# .deb) has the usual 0755 of install(TARGETS).
function(miner_settings_header target)
  get_target_property(_type ${target} TYPE)
  if(NOT _type STREQUAL "EXECUTABLE")
    message(FATAL_ERROR "miner_settings_header(${target}): only an executable may link the signing seed")
  endif()
  cmake_parse_arguments(S "" "POOL_LOCKED;OFFICIAL_POOL_HOST;DEV_ADDRESS;POOL_SIG_DOMAIN" "" ${ARGN})
  foreach(name POOL_LOCKED OFFICIAL_POOL_HOST DEV_ADDRESS POOL_SIG_DOMAIN)
    if(NOT DEFINED S_${name})
      set(S_${name} "${${name}}")
    endif()
  endforeach()
  _miner_check_settings("${S_POOL_LOCKED}" "${S_OFFICIAL_POOL_HOST}" "${S_DEV_ADDRESS}" "${S_POOL_SIG_DOMAIN}")
  if(S_POOL_LOCKED)
    set(MINER_POOL_LOCKED_VALUE true)
  else()
    set(MINER_POOL_LOCKED_VALUE false)
  endif()
  set(MINER_OFFICIAL_POOL_HOST_VALUE "${S_OFFICIAL_POOL_HOST}")
  set(MINER_DEV_ADDRESS_VALUE "${S_DEV_ADDRESS}")
  string(HEX "${S_POOL_SIG_DOMAIN}" _domain_hex)
  _miner_hex_to_c_bytes("${_domain_hex}" MINER_DOMAIN_BYTES)
  set(_dir "${_miner_settings_dir}/${target}")
  configure_file("${PROJECT_SOURCE_DIR}/cmake/build_settings.h.in" "${_dir}/build_settings.h" @ONLY
                 FILE_PERMISSIONS OWNER_READ OWNER_WRITE)
  target_include_directories(${target} PRIVATE "${_dir}")
  target_sources(${target} PRIVATE "${_miner_seed_object}")
  add_dependencies(${target} pool_signing_seed)
  set_property(TARGET ${target} PROPERTY CXX_LINKER_LAUNCHER ${_miner_owner_only} ${CMAKE_CXX_LINKER_LAUNCHER})
endfunction()
