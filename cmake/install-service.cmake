# Run by `cmake --install` (and by cpack): writes the systemd unit for the install
# prefix in use and installs the example options file, readable by root only.
#
# GNUInstallDirs fixes its folders when the build is configured; a prefix given at
# install time is only known here, so its rule for configuration files is applied
# here too: a relative folder goes under the prefix, except that the prefix /usr
# keeps its configuration in /etc.
function(vandrel_full_dir out relative)
  if(IS_ABSOLUTE "${relative}")
    set(${out} "${relative}" PARENT_SCOPE)
  else()
    set(${out} "${CMAKE_INSTALL_PREFIX}/${relative}" PARENT_SCOPE)
  endif()
endfunction()

vandrel_full_dir(bindir "${vandrel_bindir}")
vandrel_full_dir(unitdir "${vandrel_unitdir}")
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr" AND NOT IS_ABSOLUTE "${vandrel_sysconfdir}")
  set(sysconfdir "/${vandrel_sysconfdir}")
else()
  vandrel_full_dir(sysconfdir "${vandrel_sysconfdir}")
endif()

set(unit_staging "${vandrel_build_dir}/vandrel.service")
configure_file("${vandrel_packaging_dir}/vandrel.service.in" "${unit_staging}" @ONLY)

file(INSTALL "${unit_staging}" DESTINATION "${unitdir}"
     PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
file(INSTALL "${vandrel_packaging_dir}/vandrel.default" DESTINATION "${sysconfdir}/default"
     RENAME vandrel PERMISSIONS OWNER_READ OWNER_WRITE)
