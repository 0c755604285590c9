# Install rules and the Debian package.
#
# `cmake --install <build> --prefix <dir>` puts the program in <dir>/bin, the
# systemd unit in <dir>/lib/systemd/system and the example options file in
# <dir>/etc/default (in /etc/default for the prefix /usr, as GNUInstallDirs places
# the configuration of /usr). `cpack -G DEB` in the build folder makes the package
# for the prefix /usr; scripts/package does both steps in one.
include(GNUInstallDirs)

install(TARGETS vandrel RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# The unit names the program and the options file by their installed paths, which
# depend on the prefix given at install time; so the unit is written then.
set(VANDREL_SYSTEMD_UNIT_DIR "lib/systemd/system" CACHE STRING
    "Folder of the systemd unit, relative to the install prefix")
install(CODE "
  set(vandrel_packaging_dir \"${CMAKE_CURRENT_SOURCE_DIR}/packaging\")
  set(vandrel_bindir \"${CMAKE_INSTALL_BINDIR}\")
  set(vandrel_sysconfdir \"${CMAKE_INSTALL_SYSCONFDIR}\")
  set(vandrel_unitdir \"${VANDREL_SYSTEMD_UNIT_DIR}\")
  set(vandrel_build_dir \"${CMAKE_CURRENT_BINARY_DIR}\")
")
install(SCRIPT cmake/install-service.cmake)

# The package. Its dependencies are those that dpkg-shlibdeps finds for the libraries
# the program links, so they follow the build machine's library versions.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vandrel)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "vandrel maintainers <vandrel@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "read-only HTTP server for files stored in MongoDB GridFS")
set(CPACK_PACKAGE_DESCRIPTION
    "vandrel serves the files of a MongoDB GridFS bucket over HTTP with entity tags\nand long cache lifetimes, and never writes to the database. The package holds\nthe program, a sandboxed systemd unit and its options file.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION web)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The options file is a conffile: an upgrade keeps the administrator's edits, removal
# keeps the file, and only a purge deletes it. postinst and postrm tell systemd of
# the unit.
set(vandrel_control_dir "${CMAKE_CURRENT_BINARY_DIR}/debian-control")
file(MAKE_DIRECTORY "${vandrel_control_dir}")
file(WRITE "${vandrel_control_dir}/conffiles" "/etc/default/vandrel\n")
foreach(script IN ITEMS postinst prerm postrm)
  file(COPY "${CMAKE_CURRENT_SOURCE_DIR}/packaging/debian/${script}" DESTINATION "${vandrel_control_dir}"
       FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
endforeach()
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    "${vandrel_control_dir}/conffiles;${vandrel_control_dir}/postinst;${vandrel_control_dir}/prerm;${vandrel_control_dir}/postrm")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
