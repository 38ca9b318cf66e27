# The pool signing seed given on the command line, taken in before anything else of the
# configure runs. Included before project(): CMake writes CMakeCache.txt even when a configure
# fails (a compiler that is not found fails in project()), so a -DPOOL_SIGNING_SEED that were
# still in the cache then would stay in that file, which everyone may read.
#
# A seed given as -DPOOL_SIGNING_SEED=<64 hex> is taken out of the cache and the variable at
# once, rejected or not, and kept in settings/signing_seed.hex (mode 0600, inside the 0700
# directory settings/ of the build tree), which POOL_SIGNING_SEED_FILE then names; the
# development seed given so just clears POOL_SIGNING_SEED_FILE. BuildSettings.cmake works from
# POOL_SIGNING_SEED_FILE alone.
set(_miner_seed_file_doc
    "File holding the Ed25519 seed of the pool request signature (64 hex characters); read at configure time, never cached")
set(POOL_SIGNING_SEED_FILE "" CACHE FILEPATH "${_miner_seed_file_doc}")
set(_miner_dev_seed "8f5938a1f0ac0f8b1d352cfa88812e89c14301d050b4b256c944081295dcda1f")
set(_miner_settings_dir "${CMAKE_BINARY_DIR}/settings")
set(MINER_SIGNING_SEED_FILE "${_miner_settings_dir}/signing_seed.hex")
# Private before anything is written into it.
file(MAKE_DIRECTORY "${_miner_settings_dir}")
file(CHMOD "${_miner_settings_dir}" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)

function(_miner_check_seed seed what)
  string(LENGTH "${seed}" _len)
  if(NOT _len EQUAL 64 OR NOT seed MATCHES "^[0-9a-fA-F]+$")
    message(FATAL_ERROR "${what} must be 64 hex characters (the value is not shown)")
  endif()
endfunction()

# Writes `content` to `path` (inside settings/) as a file only its owner can read; rewritten only
# when it changes.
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
