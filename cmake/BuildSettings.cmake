# Build settings of the miner. Each executable gets its own generated header
# (build_settings.h) through miner_settings_header(); tests build executables with other values.

option(POOL_LOCKED "Accept only the official pool (OFF enables --node and any --pool-url)" ON)
set(OFFICIAL_POOL_HOST "127.0.0.1" CACHE STRING "The only pool host a locked build accepts")
set(DEV_ADDRESS "94ef9f6b76aa719aa039b22e673ce5f4f586d5b00907dd53c4fbe8db4f7f9ddda3a0b7a1"
    CACHE STRING "Developer fee address: 64 hex characters and an 8-hex BLAKE3 checksum")
set(POOL_SIG_DOMAIN "CORVANE_POOL_SIG1" CACHE STRING "Prefix of every signed message (17 ASCII characters)")

# The version, said once in project(): version.h for every target that prints it (target
# miner_version). Kept apart from build_settings.h, which holds the seed.
configure_file("${PROJECT_SOURCE_DIR}/cmake/version.h.in" "${CMAKE_BINARY_DIR}/generated/version.h" @ONLY)
add_library(miner_version INTERFACE)
target_include_directories(miner_version INTERFACE "${CMAKE_BINARY_DIR}/generated")

# Fails configuration with a message naming the setting; never echoes the seed.
function(_miner_check_settings locked host dev seed domain)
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
  _miner_check_seed("${seed}" POOL_SIGNING_SEED)
  string(LENGTH "${domain}" _len)
  if(NOT _len EQUAL 17 OR NOT domain MATCHES "^[ -~]+$")
    message(FATAL_ERROR "POOL_SIG_DOMAIN must be 17 printable ASCII characters, got ${_len}: '${domain}'")
  endif()
endfunction()

# The signing seed (64 hex characters) never enters the cache, so neither CMakeCache.txt nor
# `cmake -LA` shows it. POOL_SIGNING_SEED_FILE names a file holding it, read at every configure;
# only the path is cached. A seed given as -DPOOL_SIGNING_SEED is taken out of the cache at once
# (rejected or not) and kept in a private file of the build tree, which POOL_SIGNING_SEED_FILE then
# names; the development seed given so just clears POOL_SIGNING_SEED_FILE. Without either, the
# built-in development seed is used. Every file of the build tree that holds the seed is mode 0600
# inside the 0700 directory settings/; the resolved seed is also in settings/signing_seed.hex,
# which build steps read (MINER_SIGNING_SEED_FILE).
set(_miner_seed_file_doc
    "File holding the Ed25519 seed of the pool request signature (64 hex characters); read at configure time, never cached")
set(POOL_SIGNING_SEED_FILE "" CACHE FILEPATH "${_miner_seed_file_doc}")
set(_miner_dev_seed "8f5938a1f0ac0f8b1d352cfa88812e89c14301d050b4b256c944081295dcda1f")
set(_miner_settings_dir "${CMAKE_BINARY_DIR}/settings")
set(MINER_SIGNING_SEED_FILE "${_miner_settings_dir}/signing_seed.hex")
file(MAKE_DIRECTORY "${_miner_settings_dir}")
file(CHMOD "${_miner_settings_dir}" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)

function(_miner_check_seed seed what)
  string(LENGTH "${seed}" _len)
  if(NOT _len EQUAL 64 OR NOT seed MATCHES "^[0-9a-fA-F]+$")
    message(FATAL_ERROR "${what} must be 64 hex characters (the value is not shown)")
  endif()
endfunction()

# Writes `content` to `path` as a file only its owner can read; rewritten only when it changes.
function(_miner_write_private path content)
  file(CONFIGURE OUTPUT "${path}" CONTENT "${content}" @ONLY)
  file(CHMOD "${path}" PERMISSIONS OWNER_READ OWNER_WRITE)
endfunction()

if(DEFINED CACHE{POOL_SIGNING_SEED})
  set(_given "${POOL_SIGNING_SEED}")
  unset(POOL_SIGNING_SEED CACHE)
  unset(POOL_SIGNING_SEED)
  if(NOT POOL_SIGNING_SEED_FILE STREQUAL "" AND NOT POOL_SIGNING_SEED_FILE STREQUAL MINER_SIGNING_SEED_FILE)
    message(FATAL_ERROR "POOL_SIGNING_SEED is given while POOL_SIGNING_SEED_FILE names ${POOL_SIGNING_SEED_FILE}; "
                        "give one of them (-DPOOL_SIGNING_SEED_FILE= clears the file setting)")
  endif()
  _miner_check_seed("${_given}" POOL_SIGNING_SEED)
  if(_given STREQUAL _miner_dev_seed)
    set(POOL_SIGNING_SEED_FILE "" CACHE FILEPATH "${_miner_seed_file_doc}" FORCE)
  else()
    _miner_write_private("${MINER_SIGNING_SEED_FILE}" "${_given}\n")
    set(POOL_SIGNING_SEED_FILE "${MINER_SIGNING_SEED_FILE}" CACHE FILEPATH "${_miner_seed_file_doc}" FORCE)
  endif()
  unset(_given)
endif()
if(POOL_SIGNING_SEED_FILE STREQUAL "")
  set(POOL_SIGNING_SEED "${_miner_dev_seed}")
else()
  if(NOT EXISTS "${POOL_SIGNING_SEED_FILE}" OR IS_DIRECTORY "${POOL_SIGNING_SEED_FILE}")
    message(FATAL_ERROR "POOL_SIGNING_SEED_FILE: no such file: ${POOL_SIGNING_SEED_FILE}")
  endif()
  file(READ "${POOL_SIGNING_SEED_FILE}" POOL_SIGNING_SEED LIMIT 4096)
  string(STRIP "${POOL_SIGNING_SEED}" POOL_SIGNING_SEED)
  _miner_check_seed("${POOL_SIGNING_SEED}" "the content of POOL_SIGNING_SEED_FILE")
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${POOL_SIGNING_SEED_FILE}")
endif()
_miner_write_private("${MINER_SIGNING_SEED_FILE}" "${POOL_SIGNING_SEED}\n")

# "0a1b..." -> "0x0a,0x1b,..."
function(_miner_hex_to_c_bytes hex out)
  string(REGEX REPLACE "([0-9a-fA-F][0-9a-fA-F])" "0x\\1," _bytes "${hex}")
  string(REGEX REPLACE ",$" "" _bytes "${_bytes}")
  set(${out} "${_bytes}" PARENT_SCOPE)
endfunction()

# miner_settings_header(<target> [POOL_LOCKED ON|OFF] [OFFICIAL_POOL_HOST h] [DEV_ADDRESS a]
#                       [POOL_SIGNING_SEED s] [POOL_SIG_DOMAIN d])
# Generates build_settings.h for <target> only; unnamed settings take the cache values.
function(miner_settings_header target)
  cmake_parse_arguments(S "" "POOL_LOCKED;OFFICIAL_POOL_HOST;DEV_ADDRESS;POOL_SIGNING_SEED;POOL_SIG_DOMAIN" "" ${ARGN})
  foreach(name POOL_LOCKED OFFICIAL_POOL_HOST DEV_ADDRESS POOL_SIGNING_SEED POOL_SIG_DOMAIN)
    if(NOT DEFINED S_${name})
      set(S_${name} "${${name}}")
    endif()
  endforeach()
  _miner_check_settings("${S_POOL_LOCKED}" "${S_OFFICIAL_POOL_HOST}" "${S_DEV_ADDRESS}"
                        "${S_POOL_SIGNING_SEED}" "${S_POOL_SIG_DOMAIN}")
  if(S_POOL_LOCKED)
    set(MINER_POOL_LOCKED_VALUE true)
  else()
    set(MINER_POOL_LOCKED_VALUE false)
  endif()
  set(MINER_OFFICIAL_POOL_HOST_VALUE "${S_OFFICIAL_POOL_HOST}")
  set(MINER_DEV_ADDRESS_VALUE "${S_DEV_ADDRESS}")
  _miner_hex_to_c_bytes("${S_POOL_SIGNING_SEED}" MINER_SEED_BYTES)
  string(HEX "${S_POOL_SIG_DOMAIN}" _domain_hex)
  _miner_hex_to_c_bytes("${_domain_hex}" MINER_DOMAIN_BYTES)
  set(_dir "${_miner_settings_dir}/${target}")
  configure_file("${PROJECT_SOURCE_DIR}/cmake/build_settings.h.in" "${_dir}/build_settings.h" @ONLY
                 FILE_PERMISSIONS OWNER_READ OWNER_WRITE)
  target_include_directories(${target} PRIVATE "${_dir}")
endfunction()
