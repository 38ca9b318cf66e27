# Install rules and the Debian package of a rig: `cpack -G DEB` in a build tree makes
# corvane-gpu-miner_<version>_<arch>.deb with
#   /usr/bin/corvane-gpu-miner                          the miner
#   /usr/lib/systemd/system/corvane-gpu-miner.service   the unit (contrib/systemd)
#   /usr/lib/corvane-gpu-miner/thermal-cooldown         the unit's cool-down after exit status 75
#   /usr/lib/corvane-gpu-miner/wait-for-gpu             the unit's wait for the NVIDIA driver
#   /etc/default/corvane-gpu-miner                      the unit's settings (a conffile)
#   /usr/share/man/man1/corvane-gpu-miner.1.gz          written by help2man from --help at install time
# The unit names /usr/bin and /usr/lib: the rules are laid out for the prefix /usr, the package's.
# Nothing here runs during a build; the man page costs only an install or a package.

install(TARGETS corvane-gpu-miner RUNTIME DESTINATION bin)
install(FILES ${PROJECT_SOURCE_DIR}/contrib/systemd/corvane-gpu-miner.service DESTINATION lib/systemd/system)
install(PROGRAMS ${PROJECT_SOURCE_DIR}/contrib/systemd/thermal-cooldown ${PROJECT_SOURCE_DIR}/contrib/systemd/wait-for-gpu
        DESTINATION lib/corvane-gpu-miner)
install(FILES ${PROJECT_SOURCE_DIR}/contrib/systemd/corvane-gpu-miner.default DESTINATION /etc/default
        RENAME corvane-gpu-miner)
install(CODE "
  set(MINER_EXECUTABLE \"$<TARGET_FILE:corvane-gpu-miner>\")
  set(MINER_MAN_INCLUDE \"${PROJECT_SOURCE_DIR}/contrib/man/corvane-gpu-miner.h2m\")
  set(MINER_MAN_DIR \"${CMAKE_BINARY_DIR}/man\")
  include(\"${PROJECT_SOURCE_DIR}/cmake/install_man_page.cmake\")
")

set(MINER_PACKAGE_MAINTAINER "corvane-gpu-miner maintainers <maintainers@corvane.invalid>"
    CACHE STRING "Maintainer field of the Debian package")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME corvane-gpu-miner)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "GPU (CUDA) getwork miner for corvane")
set(CPACK_PACKAGE_DESCRIPTION "A proof-of-work miner for NVIDIA GPUs, with a systemd unit that restarts it and cools down after its thermal cutoff. It needs the NVIDIA driver and nvidia-smi.")
set(CPACK_PACKAGE_CONTACT "${MINER_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Depends: from the shared libraries the binary links (dpkg-shlibdeps, of dpkg-dev).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_STRIP_FILES ON)
# Staged through DESTDIR, so that the absolute /etc/default destination goes into the package and
# not onto the packaging host; the prefix in the package is CPACK_INSTALL_PREFIX.
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX /usr)
file(WRITE "${CMAKE_BINARY_DIR}/packaging/conffiles" "/etc/default/corvane-gpu-miner\n")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA "${CMAKE_BINARY_DIR}/packaging/conffiles")
include(CPack)
