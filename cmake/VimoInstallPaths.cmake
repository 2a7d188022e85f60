# SPDX-License-Identifier: Apache-2.0
# Runs at install time (install(CODE)): writes the activation file and the systemd unit for
# the prefix this install uses, which may differ from the one the build was configured with.
# In: CMAKE_INSTALL_PREFIX (as the install sees it), VIMO_LIBEXECDIR, VIMO_CONFIG_FILE, VIMO_DATA_DIR,
# VIMO_GENERATED_DIR.
if(IS_ABSOLUTE "${VIMO_LIBEXECDIR}")
  set(VIMO_SOFTMODULE_PATH "${VIMO_LIBEXECDIR}/vimo-softmodule")
else()
  set(VIMO_SOFTMODULE_PATH "${CMAKE_INSTALL_PREFIX}/${VIMO_LIBEXECDIR}/vimo-softmodule")
endif()
foreach(name org.tervon.KeyModule1.service vimo-softmodule.service)
  file(READ "${VIMO_DATA_DIR}/${name}.in" template)
  string(CONFIGURE "${template}" text @ONLY)
  file(WRITE "${VIMO_GENERATED_DIR}/${name}" "${text}")
endforeach()
