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

# dosserv_test makes its links with symlink() and ignores the result, which the
# checked C library declares must be read: until it does, that test alone is
# built without the warning (the programs keep it).
function(kivo_hardening_exemptions)
  if(TARGET dosserv_test)
    target_compile_options(dosserv_test PRIVATE -Wno-unused-result)
  endif()
endfunction()
if(NOT KIVO_SANITIZE AND NOT KIVO_FUZZ)
  cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL kivo_hardening_exemptions)
endif()
