# Run by `cmake --install` (and by cpack): installs the manual page vandrel(8)
# compressed with gzip -9n (no name or time stamp, so the same page gives the same
# bytes), as Debian's manual pages are.
set(compressed "${vandrel_build_dir}/vandrel.8.gz")
execute_process(COMMAND gzip -9n -c "${vandrel_manual}" OUTPUT_FILE "${compressed}" COMMAND_ERROR_IS_FATAL ANY)

if(IS_ABSOLUTE "${vandrel_mandir}")
  set(mandir "${vandrel_mandir}")
else()
  set(mandir "${CMAKE_INSTALL_PREFIX}/${vandrel_mandir}")
endif()
file(INSTALL "${compressed}" DESTINATION "${mandir}/man8" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
