# SPDX-License-Identifier: Apache-2.0
# The Debian packages (cpack -G DEB; scripts/package), one per install component:
#   libvimo0         the shared library (runtime)
#   libvimo-dev      headers, static library, pkg-config and CMake files, examples (dev)
#   vimo-tools       vimo-cli, vimo-test and the OpenSSL provider vimo.so (tools)
#   vimo-softmodule  the software key module, its bus, systemd and settings files (softmodule)
# Everything goes under /usr, except the bus policy, the unit and the settings file, whose
# folders are absolute (VIMO_DBUS_POLICY_DIR, VIMO_SYSTEMD_UNIT_DIR, VIMO_CONFIG_FILE) and
# need DESTDIR staging. The version and, for reproducible builds, the time stamp come from
# data/debian/changelog (scripts/package exports SOURCE_DATE_EPOCH from it).
set(VIMO_DEBIAN_DIR ${CMAKE_CURRENT_SOURCE_DIR}/data/debian)
set(VIMO_PACKAGE_DIR ${CMAKE_CURRENT_BINARY_DIR}/debian)

file(STRINGS ${VIMO_DEBIAN_DIR}/changelog VIMO_CHANGELOG_HEAD LIMIT_COUNT 1)
if(NOT VIMO_CHANGELOG_HEAD MATCHES "^vimo \\(([^)-]+)-([^)]+)\\)")
  message(FATAL_ERROR "data/debian/changelog: the first line names no version: ${VIMO_CHANGELOG_HEAD}")
endif()
if(NOT CMAKE_MATCH_1 STREQUAL PROJECT_VERSION)
  message(FATAL_ERROR "data/debian/changelog is at ${CMAKE_MATCH_1}, the project at ${PROJECT_VERSION}")
endif()
set(VIMO_DEBIAN_REVISION ${CMAKE_MATCH_2})
set(VIMO_DEBIAN_VERSION ${PROJECT_VERSION}-${VIMO_DEBIAN_REVISION})

# ---- what every package holds: copyright and changelog ----------------------------------
# Only in the packages (EXCLUDE_FROM_ALL: a component install); a plain install gets the
# licence in its documentation folder instead.
set(VIMO_DEBIAN_PACKAGES runtime:libvimo0 dev:libvimo-dev tools:vimo-tools softmodule:vimo-softmodule)
set(VIMO_CHANGELOG_GZ ${VIMO_PACKAGE_DIR}/changelog.Debian.gz)
add_custom_command(OUTPUT ${VIMO_CHANGELOG_GZ}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${VIMO_PACKAGE_DIR}
  COMMAND gzip -9n -c ${VIMO_DEBIAN_DIR}/changelog > ${VIMO_CHANGELOG_GZ}
  DEPENDS ${VIMO_DEBIAN_DIR}/changelog VERBATIM)
add_custom_target(vimo_docs ALL DEPENDS ${VIMO_CHANGELOG_GZ} ${VIMO_COMPRESSED_DOCS})
foreach(entry IN LISTS VIMO_DEBIAN_PACKAGES)
  string(REPLACE ":" ";" entry ${entry})
  list(GET entry 0 component)
  list(GET entry 1 package)
  install(FILES ${VIMO_DEBIAN_DIR}/copyright ${VIMO_CHANGELOG_GZ}
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package} COMPONENT ${component} EXCLUDE_FROM_ALL)
endforeach()
# Not a package's component: only a plain install has it.
install(FILES LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT license)

# A stripped install (CPack strips) also loses what dh_strip removes beyond plain strip:
# the compiler's .comment and .note sections, and the static library's debug information.
function(vimo_strip_more component)
  install(CODE "
    if(CMAKE_INSTALL_DO_STRIP)
      foreach(file ${ARGN})
        set(args --remove-section=.comment --remove-section=.note)
        if(file MATCHES \"[.]a\$\")
          list(APPEND args --strip-debug --enable-deterministic-archives)
        endif()
        execute_process(COMMAND \"${CMAKE_STRIP}\" \${args} \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/\${file}\"
          COMMAND_ERROR_IS_FATAL ANY)
      endforeach()
    endif()" COMPONENT ${component})
endfunction()
vimo_strip_more(runtime ${CMAKE_INSTALL_LIBDIR}/libvimo.so.${PROJECT_VERSION})
vimo_strip_more(dev ${CMAKE_INSTALL_LIBDIR}/libvimo.a)
vimo_strip_more(tools ${CMAKE_INSTALL_BINDIR}/vimo-cli ${CMAKE_INSTALL_BINDIR}/vimo-test)
vimo_strip_more(softmodule ${CMAKE_INSTALL_LIBEXECDIR}/vimo-softmodule)
# The provider's folder is OpenSSL's, an absolute one whatever the prefix.
install(CODE "
  if(CMAKE_INSTALL_DO_STRIP)
    execute_process(COMMAND \"${CMAKE_STRIP}\" --remove-section=.comment --remove-section=.note
      \"\$ENV{DESTDIR}${VIMO_OPENSSL_MODULES_DIR}/vimo.so\" COMMAND_ERROR_IS_FATAL ANY)
  endif()" COMPONENT tools)

# ---- the module's maintainer scripts and conffiles ---------------------------------------
set(VIMO_PACKAGE_PREFIX /usr)
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBEXECDIR}")
  set(VIMO_PACKAGE_MODULE ${CMAKE_INSTALL_LIBEXECDIR}/vimo-softmodule)
else()
  set(VIMO_PACKAGE_MODULE ${VIMO_PACKAGE_PREFIX}/${CMAKE_INSTALL_LIBEXECDIR}/vimo-softmodule)
endif()
file(READ ${VIMO_DEBIAN_DIR}/vimo-softmodule/stop-module.sh VIMO_STOP_MODULE)
string(CONFIGURE "${VIMO_STOP_MODULE}" VIMO_STOP_MODULE @ONLY)
foreach(script postinst prerm postrm)
  configure_file(${VIMO_DEBIAN_DIR}/vimo-softmodule/${script}.in
    ${VIMO_PACKAGE_DIR}/vimo-softmodule/${script} @ONLY
    FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
endforeach()
file(WRITE ${VIMO_PACKAGE_DIR}/vimo-softmodule/conffiles "${VIMO_CONFIG_FILE}\n")

# ---- the packages -----------------------------------------------------------------------
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vimo)
set(CPACK_PACKAGE_VENDOR vimo)
set(VIMO_DEBIAN_MAINTAINER "vimo developers <vimo-dev@tervon.org>" CACHE STRING
  "Maintainer field of the Debian packages")
set(CPACK_PACKAGE_CONTACT "${VIMO_DEBIAN_MAINTAINER}")
set(CPACK_PACKAGING_INSTALL_PREFIX ${VIMO_PACKAGE_PREFIX})
set(CPACK_SET_DESTDIR ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL runtime dev tools softmodule)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_DEBIAN_PACKAGE_RELEASE ${VIMO_DEBIAN_REVISION})
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# Each package takes over its files from the single package vimo of earlier builds.
set(CPACK_DEBIAN_PACKAGE_REPLACES "vimo (<< ${VIMO_DEBIAN_VERSION})")
set(CPACK_DEBIAN_PACKAGE_BREAKS "vimo (<< ${VIMO_DEBIAN_VERSION})")

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME libvimo0)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
# The shlibs file (CPack has no per-package switch; only this package has a shared
# library), and the ldconfig trigger that puts the library into ld.so.cache.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA ${VIMO_DEBIAN_DIR}/libvimo0/triggers)
set(CPACK_POST_BUILD_SCRIPTS ${CMAKE_CURRENT_SOURCE_DIR}/cmake/VimoPackageLdconfig.cmake)
set(CPACK_DEBIAN_RUNTIME_DESCRIPTION "client library of the vimo key modules
libvimo talks to a key module that serves the D-Bus interface
org.tervon.KeyModule1 on the system bus: sessions and PIN logins, SM2 key
pairs, signatures and encryption, SM3 digests, SM4 ciphers and MACs,
certificates and TLCP channels relayed by the module.
.
This package holds the shared library.")

set(CPACK_DEBIAN_DEV_PACKAGE_NAME libvimo-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
# The installed CMake and pkg-config files name OpenSSL's and libsystemd's development
# files; the static library needs them to link.
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "libvimo0 (= ${VIMO_DEBIAN_VERSION}), libssl-dev, libsystemd-dev")
set(CPACK_DEBIAN_DEV_DESCRIPTION "client library of the vimo key modules (development files)
libvimo talks to a key module that serves the D-Bus interface
org.tervon.KeyModule1 on the system bus: sessions and PIN logins, SM2 key
pairs, signatures and encryption, SM3 digests, SM4 ciphers and MACs,
certificates and TLCP channels relayed by the module.
.
This package holds the headers, the static library, the pkg-config and CMake
files (find_package(vimo), target vimo::vimo) and two example programs.")

set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME vimo-tools)
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_TOOLS_PACKAGE_SUGGESTS vimo-softmodule)
# The provider links the shared library of libvimo0, which dpkg-shlibdeps does not see while
# it looks at this package: it finds the library in the build folder, and the dependency on
# the package that ships it is written here.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${CMAKE_CURRENT_BINARY_DIR})
set(CPACK_DEBIAN_TOOLS_PACKAGE_DEPENDS "libvimo0 (= ${VIMO_DEBIAN_VERSION})")
set(CPACK_DEBIAN_TOOLS_DESCRIPTION "administration and test tools for vimo key modules
vimo-cli administers a key module that serves the D-Bus interface
org.tervon.KeyModule1: device information, PINs, key pairs, certificates,
signatures, encryption and digests of files, from the command line or from
scripts. vimo-test is an interactive tester that calls every member of the
interface.
.
The OpenSSL provider vimo lets the openssl command line and other OpenSSL 3
programs sign with the module's SM2 key (certificate requests, certificates,
files) while the private key stays in the module.")

set(CPACK_DEBIAN_SOFTMODULE_PACKAGE_NAME vimo-softmodule)
set(CPACK_DEBIAN_SOFTMODULE_PACKAGE_SECTION admin)
# The bus that activates the module; its maintainer scripts use dbus-send.
set(CPACK_DEBIAN_SOFTMODULE_PACKAGE_DEPENDS "dbus, dbus-bin")
set(CPACK_DEBIAN_SOFTMODULE_PACKAGE_SUGGESTS vimo-tools)
set(CPACK_DEBIAN_SOFTMODULE_PACKAGE_CONTROL_EXTRA
  ${VIMO_PACKAGE_DIR}/vimo-softmodule/postinst
  ${VIMO_PACKAGE_DIR}/vimo-softmodule/prerm
  ${VIMO_PACKAGE_DIR}/vimo-softmodule/postrm
  ${VIMO_PACKAGE_DIR}/vimo-softmodule/conffiles)
set(CPACK_DEBIAN_SOFTMODULE_DESCRIPTION "software key module for the system bus
vimo-softmodule serves the D-Bus interface org.tervon.KeyModule1 with software
cryptography (OpenSSL) and a durable SQLite store per device, so that vimo
clients can be used and tested without hardware. The system bus starts it on
the first call, through a hardened systemd unit where systemd runs.
.
Settings are read from /etc/vimo-softmodule.conf; keys and PINs are kept in
/var/lib/vimo-softmodule, which stays when the package is removed or purged.")

include(CPack)
