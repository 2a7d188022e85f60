# SPDX-License-Identifier: Apache-2.0
# Run by CPack after packing (CPACK_POST_BUILD_SCRIPTS). CPack gives every package with a
# library in /usr/lib postinst and postrm scripts that run ldconfig, and has no switch to
# leave them out; Debian updates ld.so.cache through the ldconfig trigger instead
# (data/debian/libvimo0/triggers; lintian: maintscript-calls-ldconfig). So libvimo0 is
# unpacked and packed again without them.
foreach(deb IN LISTS CPACK_PACKAGE_FILES)
  if(NOT deb MATCHES "/libvimo0_[^/]*[.]deb$")
    continue()
  endif()
  set(tree ${CPACK_TOPLEVEL_DIRECTORY}/libvimo0-repack)
  file(REMOVE_RECURSE ${tree})
  execute_process(COMMAND dpkg-deb --raw-extract ${deb} ${tree} COMMAND_ERROR_IS_FATAL ANY)
  file(REMOVE ${tree}/DEBIAN/postinst ${tree}/DEBIAN/postrm)
  execute_process(COMMAND dpkg-deb --root-owner-group -Zxz --build ${tree} ${deb}
    OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
  file(REMOVE_RECURSE ${tree})
endforeach()
