# The hardening a Debian package's programs carry (dpkg-buildflags' set): checked
# buffer functions, a strong stack protector, a read-only relocation table bound
# at start-up, and position-independent executables. Debug information stays in
# the build; the package strips it (kivo-install.cmake).
#
# Builds with the sanitizers or the fuzzer go without: _FORTIFY_SOURCE swaps in
# checking wrappers that AddressSanitizer does not see through.
if(NOT KIVO_SANITIZE AND NOT KIVO_FUZZ)
  include(CheckPIESupported)
  check_pie_supported()
  set(CMAKE_POSITION_INDEPENDENT_CODE ON)
  add_compile_options(-U_FORTIFY_SOURCE -D_FORTIFY_SOURCE=2 -fstack-protector-strong)
  add_link_options(-Wl,-z,relro,-z,now)
endif()

# The tests and benchmarks are not shipped and build as before, without the
# checked C library, which declares results (symlink's, chdir's) that a test
# may well ignore; the programs' own code, and every library the tests link,
# keeps it.
function(kivo_unfortified_tests directory)
  get_property(targets DIRECTORY ${directory} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target ${targets})
    get_target_property(type ${target} TYPE)
    if(type MATCHES "EXECUTABLE|LIBRARY" AND (target MATCHES "_test$|_bench$|testkit"
                                              OR directory MATCHES "/(tests|bench)(/|$)"))
      # Spelt apart: the same option twice would be kept only once, first.
      target_compile_options(${target} PRIVATE "SHELL:-U _FORTIFY_SOURCE")
    endif()
  endforeach()
  get_property(subdirectories DIRECTORY ${directory} PROPERTY SUBDIRECTORIES)
  foreach(subdirectory ${subdirectories})
    kivo_unfortified_tests(${subdirectory})
  endforeach()
endfunction()
if(NOT KIVO_SANITIZE AND NOT KIVO_FUZZ)
  cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL kivo_unfortified_tests ${CMAKE_SOURCE_DIR})
endif()
