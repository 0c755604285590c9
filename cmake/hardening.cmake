# Debian's hardening of a network daemon, as `dpkg-buildflags` gives it on Debian 12
# with DEB_BUILD_MAINT_OPTIONS=hardening=+all: C library calls checked for overflows
# (-D_FORTIFY_SOURCE=2, which works only when optimising), the strong stack
# protector, format strings checked, a position-independent executable, and the
# relocations made read-only once loaded (relro) with every symbol bound at start
# (bindnow), so that no writable table of function addresses stays to overwrite.
#
# On by default for the optimised build types (Release, RelWithDebInfo, MinSizeRel):
# the package, the manual release build and the tests' build get it alike. The debug
# and sanitizer builds keep their own flags. -DVANDREL_HARDENING=OFF leaves it out
# (the benchmarks measured its cost that way).
option(VANDREL_HARDENING "Build the optimised build types with Debian's hardening flags" ON)
if(VANDREL_HARDENING)
  set(vandrel_optimised "$<CONFIG:Release,RelWithDebInfo,MinSizeRel>")
  add_compile_definitions("$<${vandrel_optimised}:_FORTIFY_SOURCE=2>")
  add_compile_options("$<${vandrel_optimised}:-fstack-protector-strong>" "$<${vandrel_optimised}:-Wformat>"
                      "$<${vandrel_optimised}:-Werror=format-security>")
  add_link_options("$<${vandrel_optimised}:LINKER:-z,relro>" "$<${vandrel_optimised}:LINKER:-z,now>")
  include(CheckPIESupported)
  check_pie_supported()
  set(CMAKE_POSITION_INDEPENDENT_CODE ON)
endif()
