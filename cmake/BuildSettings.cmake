# Build settings of the miner. Each executable gets its own generated header
# (build_settings.h) through miner_settings_header(); tests build executables with other values.

option(POOL_LOCKED "Accept only the official pool (OFF enables --node and any --pool-url)" ON)
set(OFFICIAL_POOL_HOST "127.0.0.1" CACHE STRING "The only pool host a locked build accepts")
set(DEV_ADDRESS "94ef9f6b76aa719aa039b22e673ce5f4f586d5b00907dd53c4fbe8db4f7f9ddda3a0b7a1"
    CACHE STRING "Developer fee address: 64 hex characters and an 8-hex BLAKE3 checksum")
set(POOL_SIGNING_SEED "8f5938a1f0ac0f8b1d352cfa88812e89c14301d050b4b256c944081295dcda1f"
    CACHE STRING "Ed25519 seed of the pool request signature (64 hex characters)")
set(POOL_SIG_DOMAIN "CORVANE_POOL_SIG1" CACHE STRING "Prefix of every signed message (17 ASCII characters)")
mark_as_advanced(POOL_SIGNING_SEED)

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
  string(LENGTH "${seed}" _len)
  if(NOT _len EQUAL 64 OR NOT seed MATCHES "^[0-9a-fA-F]+$")
    message(FATAL_ERROR "POOL_SIGNING_SEED must be 64 hex characters (the value is not shown)")
  endif()
  string(LENGTH "${domain}" _len)
  if(NOT _len EQUAL 17 OR NOT domain MATCHES "^[ -~]+$")
    message(FATAL_ERROR "POOL_SIG_DOMAIN must be 17 printable ASCII characters, got ${_len}: '${domain}'")
  endif()
endfunction()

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
  set(_dir "${CMAKE_BINARY_DIR}/settings/${target}")
  configure_file("${PROJECT_SOURCE_DIR}/cmake/build_settings.h.in" "${_dir}/build_settings.h" @ONLY)
  target_include_directories(${target} PRIVATE "${_dir}")
endfunction()
