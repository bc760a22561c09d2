# Install rules and Debian packages.
#   component "service" -> package vaultline: the service, its systemd user
#     unit, the local root certificate with the trust script; its maintainer
#     scripts make the /opt directory for token libraries.
#   component "softskf" -> package vaultline-softskf: the software token
#     library and its provisioning tool, for developers.
# `cpack -G DEB` from the build directory builds both; no prior install needed.
# CPack strips the binaries and puts their debug symbols, by build-id, in a
# -dbgsym package (.ddeb) for each. Each package carries its copyright file and
# changelog; they are native packages (their packaging lives in this tree), so
# the changelog is changelog.gz. tests/packaging/deb_test.sh checks all this
# and runs lintian on the result.

install(TARGETS vaultlineservice RUNTIME DESTINATION bin COMPONENT service)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/vaultline.service
  DESTINATION lib/systemd/user COMPONENT service)
install(FILES ${CMAKE_SOURCE_DIR}/certs/vaultline-root.pem
  DESTINATION share/vaultline COMPONENT service)
install(PROGRAMS ${CMAKE_SOURCE_DIR}/tools/trust-root.sh
  DESTINATION share/vaultline COMPONENT service)
# /opt/vaultlineservice.kq (where bare library names are looked up) is made
# by the maintainer scripts, not shipped: a package that ships a path below
# /opt makes dpkg own /opt itself, which base-files makes but does not ship,
# and a purge would then remove /opt.


# A private library opened by path, in the multiarch private directory: not
# on the linker's search path, so no ldconfig (and no maintainer scripts).
if(CMAKE_LIBRARY_ARCHITECTURE)
  set(VAULTLINE_SOFTSKF_LIBDIR lib/${CMAKE_LIBRARY_ARCHITECTURE}/vaultline)
else()
  set(VAULTLINE_SOFTSKF_LIBDIR lib/vaultline)
endif()
install(TARGETS softskf LIBRARY DESTINATION ${VAULTLINE_SOFTSKF_LIBDIR} COMPONENT softskf)
install(TARGETS softskf_cli RUNTIME DESTINATION bin COMPONENT softskf)

# Debian's documentation files, compressed here as dpkg tools expect
# (gzip -9n: no name or time stamp, so the same every build).
file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/packaging)
function(vaultline_gzip in out)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${in})
  execute_process(COMMAND gzip -9nc ${in} OUTPUT_FILE ${out} RESULT_VARIABLE gzip_result)
  if(NOT gzip_result EQUAL 0)
    message(FATAL_ERROR "gzip of ${in} failed")
  endif()
endfunction()
set(VAULTLINE_CHANGELOG_GZ ${CMAKE_BINARY_DIR}/packaging/changelog.gz)
vaultline_gzip(${CMAKE_SOURCE_DIR}/packaging/changelog ${VAULTLINE_CHANGELOG_GZ})
foreach(comp_page service:vaultlineservice softskf:softskf)
  string(REPLACE ":" ";" comp_page ${comp_page})
  list(GET comp_page 0 comp)
  list(GET comp_page 1 page)
  configure_file(${CMAKE_SOURCE_DIR}/packaging/${page}.1 ${CMAKE_BINARY_DIR}/packaging/${page}.1 @ONLY)
  vaultline_gzip(${CMAKE_BINARY_DIR}/packaging/${page}.1 ${CMAKE_BINARY_DIR}/packaging/${page}.1.gz)
  install(FILES ${CMAKE_BINARY_DIR}/packaging/${page}.1.gz DESTINATION share/man/man1 COMPONENT ${comp})
endforeach()
foreach(comp_pkg service:vaultline softskf:vaultline-softskf)
  string(REPLACE ":" ";" comp_pkg ${comp_pkg})
  list(GET comp_pkg 0 comp)
  list(GET comp_pkg 1 pkg)
  install(FILES ${CMAKE_SOURCE_DIR}/packaging/copyright ${VAULTLINE_CHANGELOG_GZ}
    DESTINATION share/doc/${pkg} COMPONENT ${comp})
endforeach()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vaultline)
set(CPACK_PACKAGE_VENDOR "Vaultline")
set(CPACK_PACKAGE_CONTACT "Vaultline developers <dev@vaultline.invalid>")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL service softskf)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_DEBUGINFO_PACKAGE ON)
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_SOURCE_DIR}/packaging/strip-comment.cmake)
set(CPACK_POST_BUILD_SCRIPTS ${CMAKE_SOURCE_DIR}/packaging/dbgsym.cmake)
set(CPACK_DEBIAN_PACKAGE_SOURCE vaultline)
# The packages' Debian architecture: the machine's own, or for a cross build
# the one of the target's multiarch name (aarch64-linux-gnu: arm64).
if(CMAKE_CROSSCOMPILING)
  execute_process(COMMAND dpkg-architecture -t${CMAKE_LIBRARY_ARCHITECTURE} -qDEB_HOST_ARCH
    OUTPUT_VARIABLE VAULTLINE_DEB_ARCH OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE arch_result)
else()
  execute_process(COMMAND dpkg --print-architecture
    OUTPUT_VARIABLE VAULTLINE_DEB_ARCH OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE arch_result)
endif()
if(arch_result EQUAL 0 AND VAULTLINE_DEB_ARCH)
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${VAULTLINE_DEB_ARCH})
elseif(CMAKE_CROSSCOMPILING)
  message(WARNING "dpkg-architecture (dpkg-dev) gives no Debian architecture for ${CMAKE_LIBRARY_ARCHITECTURE}: "
    "packages from this build would be marked as this machine's")
endif()
# A cross build's libraries belong to packages of the target's root, which
# this machine's dpkg does not know: dependencies come from those packages'
# own .deb files (packaging/cross-shlibdeps.sh; the root keeps them).
if(CMAKE_CROSSCOMPILING)
  set(VAULTLINE_CROSS_SHLIBDEPS ${CMAKE_BINARY_DIR}/packaging/shlibdeps)
  file(CONFIGURE OUTPUT ${VAULTLINE_CROSS_SHLIBDEPS} CONTENT
    "#!/bin/sh\nexec sh '${CMAKE_SOURCE_DIR}/packaging/cross-shlibdeps.sh' '${VAULTLINE_DEB_ARCH}' '${CMAKE_SYSROOT}/var/cache/apt/archives' \"$@\"\n"
    @ONLY)
  file(CHMOD ${VAULTLINE_CROSS_SHLIBDEPS} PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
    WORLD_READ WORLD_EXECUTE)
  # Read by cpack before each generator runs: the name it looks
  # dpkg-shlibdeps up by is taken as found.
  file(WRITE ${CMAKE_BINARY_DIR}/packaging/cpack-cross.cmake
    "set(SHLIBDEPS_EXECUTABLE \"${VAULTLINE_CROSS_SHLIBDEPS}\" CACHE FILEPATH \"\" FORCE)\n")
  set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_BINARY_DIR}/packaging/cpack-cross.cmake)
endif()
# Directories 0755 and files 0644 or 0755 whatever the builder's umask.
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

set(CPACK_DEBIAN_SERVICE_PACKAGE_NAME vaultline)
# The first line is the synopsis.
set(CPACK_DEBIAN_SERVICE_DESCRIPTION
  "local signing service for web pages\nLocal HTTPS signing service for web pages, with its systemd user unit\nand the local root certificate the browsers must trust.")
# The maintainer scripts handle the user unit as Debian's helpers do for a
# unit that is not enabled on installation (deb-systemd-helper), and the
# token library directory.
set(CPACK_DEBIAN_SERVICE_PACKAGE_DEPENDS "init-system-helpers (>= 1.52)")
# cpack names control files after the files it is given.
foreach(script postinst postrm)
  configure_file(${CMAKE_SOURCE_DIR}/packaging/vaultline.${script}
    ${CMAKE_BINARY_DIR}/packaging/vaultline/${script} COPYONLY)
  list(APPEND CPACK_DEBIAN_SERVICE_PACKAGE_CONTROL_EXTRA ${CMAKE_BINARY_DIR}/packaging/vaultline/${script})
endforeach()
set(CPACK_DEBIAN_SERVICE_PACKAGE_RECOMMENDS libnss3-tools)

set(CPACK_DEBIAN_SOFTSKF_PACKAGE_NAME vaultline-softskf)
set(CPACK_DEBIAN_SOFTSKF_PACKAGE_SECTION devel)
set(CPACK_DEBIAN_SOFTSKF_DESCRIPTION
  "software token library and its provisioning tool\nA software token library and the tool that provisions it, with a demo\ntoken for developing and testing against the signing service.")

include(CPack)
