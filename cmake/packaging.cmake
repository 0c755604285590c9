# Install rules and the Debian package.
#
# `cmake --install <build> --prefix <dir>` puts the program in <dir>/bin, the
# systemd unit in <dir>/lib/systemd/system, the manual page in
# <dir>/share/man/man8 and the example options file in <dir>/etc/default (in
# /etc/default for the prefix /usr, as GNUInstallDirs places the configuration of
# /usr). `cpack -G DEB` in the build folder makes the package for the prefix /usr,
# which also holds the files that only a Debian package has (its copyright file,
# changelog and lintian overrides); scripts/package does both steps in one.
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

# The manual page is compressed as it is installed, so that an install needs no
# build step beyond the program's.
install(CODE "set(vandrel_manual \"${CMAKE_CURRENT_SOURCE_DIR}/packaging/vandrel.8\")
              set(vandrel_mandir \"${CMAKE_INSTALL_MANDIR}\")
              set(vandrel_build_dir \"${CMAKE_CURRENT_BINARY_DIR}\")")
install(SCRIPT cmake/install-manual.cmake)

# The package. Its dependencies are those that dpkg-shlibdeps finds for the libraries
# the program links, so they follow the build machine's library versions.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vandrel)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
# The package's version is the program's with a Debian revision, both taken from the
# newest entry of packaging/debian/changelog ("vandrel (1.0.0-1) ..."): the revision
# counts the packagings of one program version, and the changelog must name the
# version being built.
file(STRINGS "${CMAKE_CURRENT_SOURCE_DIR}/packaging/debian/changelog" vandrel_changelog_head LIMIT_COUNT 1)
if(NOT vandrel_changelog_head MATCHES "^vandrel \\(([^-)]+)-([^-)]+)\\) ")
  message(FATAL_ERROR "packaging/debian/changelog: the first line is no entry \"vandrel (<version>-<revision>) ...\"")
endif()
if(NOT CMAKE_MATCH_1 STREQUAL PROJECT_VERSION)
  message(FATAL_ERROR "packaging/debian/changelog: its newest entry is for ${CMAKE_MATCH_1}, the program is ${PROJECT_VERSION}")
endif()
set(CPACK_DEBIAN_PACKAGE_RELEASE ${CMAKE_MATCH_2})
set(CPACK_PACKAGE_CONTACT "vandrel developers <vandrel-dev@lists.vandrel.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "read-only HTTP server for files stored in MongoDB GridFS")
set(CPACK_PACKAGE_DESCRIPTION
    "vandrel serves the files of a MongoDB GridFS bucket over HTTP with entity tags\nand long cache lifetimes, and never writes to the database. The package holds\nthe program, its manual page, a sandboxed systemd unit and its options file.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION web)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# /etc/mime.types, for -mimetypes (the container image turns it on); the libraries
# are added by shlibdeps.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "media-types")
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

# The files of the package alone, not of an install into a prefix: the copyright
# file, the Debian changelog (gzip -9n: no name or time stamp, so the same input
# gives the same bytes) and lintian's overrides, laid out under /usr. They are made
# when the build is configured, again whenever one of their sources changes.
set(vandrel_deb_tree "${CMAKE_CURRENT_BINARY_DIR}/debian-files")
set(vandrel_deb_doc "${vandrel_deb_tree}/share/doc/${CPACK_PACKAGE_NAME}")
file(REMOVE_RECURSE "${vandrel_deb_tree}")
file(MAKE_DIRECTORY "${vandrel_deb_doc}" "${vandrel_deb_tree}/share/lintian/overrides")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
  "${CMAKE_CURRENT_SOURCE_DIR}/packaging/debian/changelog"
  "${CMAKE_CURRENT_SOURCE_DIR}/packaging/debian/copyright"
  "${CMAKE_CURRENT_SOURCE_DIR}/packaging/debian/lintian-overrides")
file(COPY_FILE "${CMAKE_CURRENT_SOURCE_DIR}/packaging/debian/copyright" "${vandrel_deb_doc}/copyright")
file(COPY_FILE "${CMAKE_CURRENT_SOURCE_DIR}/packaging/debian/lintian-overrides"
     "${vandrel_deb_tree}/share/lintian/overrides/${CPACK_PACKAGE_NAME}")
execute_process(COMMAND gzip -9n -c "${CMAKE_CURRENT_SOURCE_DIR}/packaging/debian/changelog"
                OUTPUT_FILE "${vandrel_deb_doc}/changelog.Debian.gz" COMMAND_ERROR_IS_FATAL ANY)
set(CPACK_INSTALLED_DIRECTORIES "${vandrel_deb_tree};usr")
include(CPack)
