# Installing the suite like any other Linux tool, and its Debian package.
#
#   PREFIX/lib/kivo/        the programs, pkunzip and kivo-host, side by side, and
#                           KIVO.CFG, a link to SYSCONFDIR/kivo/KIVO.CFG (the
#                           programs find KIVO.CFG beside their resolved own
#                           file, so one copy serves every link)
#   PREFIX/bin/             links to each program, under the suite's name and in
#                           lower case (KIVODB15, kivodb15, ...), and kivo-host
#   SYSCONFDIR/kivo/KIVO.CFG  a sample configuration, only when none is there
#   PREFIX/share/man/       the manual pages
#
# SYSCONFDIR is /etc for the prefix /usr and PREFIX/etc for any other, decided
# when installing, so that `cmake --install --prefix` and the package agree.

set(KIVO_INSTALLED_PROGRAMS KIVODB15 KIVOFC15 KIVOAB15 KIVODR15 KIVOIX15 kivo-host)
set(KIVO_LINKED_PROGRAMS KIVODB15 KIVOFC15 KIVOAB15 KIVODR15 KIVOIX15)

install(TARGETS ${KIVO_INSTALLED_PROGRAMS} pkunzip RUNTIME DESTINATION lib/kivo)
install(FILES ${CMAKE_SOURCE_DIR}/man/KIVO.CFG.sample DESTINATION lib/kivo)
file(GLOB kivo_man1 CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/man/*.1)
file(GLOB kivo_man5 CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/man/*.5)
install(FILES ${kivo_man1} DESTINATION share/man/man1)
install(FILES ${kivo_man5} DESTINATION share/man/man5)

# The links and the configuration, made when installing (DESTDIR honoured).
install(CODE "
  set(prefix \"\${CMAKE_INSTALL_PREFIX}\")
  if(prefix STREQUAL \"/usr\")
    set(sysconf \"/etc\")
  else()
    set(sysconf \"\${prefix}/etc\")
  endif()
  set(root \"\$ENV{DESTDIR}\")
  file(MAKE_DIRECTORY \"\${root}\${prefix}/bin\" \"\${root}\${sysconf}/kivo\")
  foreach(program ${KIVO_LINKED_PROGRAMS})
    string(TOLOWER \${program} lower)
    foreach(name \${program} \${lower})
      file(REMOVE \"\${root}\${prefix}/bin/\${name}\")
      file(CREATE_LINK \"../lib/kivo/\${program}\" \"\${root}\${prefix}/bin/\${name}\" SYMBOLIC)
    endforeach()
  endforeach()
  file(REMOVE \"\${root}\${prefix}/bin/kivo-host\")
  file(CREATE_LINK \"../lib/kivo/kivo-host\" \"\${root}\${prefix}/bin/kivo-host\" SYMBOLIC)
  set(config \"\${root}\${sysconf}/kivo/KIVO.CFG\")
  if(NOT EXISTS \"\${config}\")
    file(READ \"\${root}\${prefix}/lib/kivo/KIVO.CFG.sample\" sample)
    string(REPLACE \"@SYSCONFDIR@\" \"\${sysconf}\" sample \"\${sample}\")
    file(WRITE \"\${config}\" \"\${sample}\")
    message(STATUS \"Installing: \${config}\")
  else()
    message(STATUS \"Kept: \${config}\")
  endif()
  file(RELATIVE_PATH link \"\${prefix}/lib/kivo\" \"\${sysconf}/kivo/KIVO.CFG\")
  file(REMOVE \"\${root}\${prefix}/lib/kivo/KIVO.CFG\")
  file(CREATE_LINK \"\${link}\" \"\${root}\${prefix}/lib/kivo/KIVO.CFG\" SYMBOLIC)
")

# make package: a Debian package of the same tree under /usr.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kivo)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_PACKAGE_CONTACT "KIVO sysops <root@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "duplicate upload checking for BBS file areas")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "A database builder, an upload tester, an advert builder, a duplicate reporter\n and a host adapter for today's Linux BBS hosts, reading and writing the DOS\n suite's own database files.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libzip4")  # loaded at run time by kivo-host
# pkunzip loads libarchive for PPMd members, and decodes LZMA without an end
# marker with a liblzma filter that 5.4 brought (a value, which shlibdeps cannot
# see); shlibdeps finds the rest of what it links.
string(APPEND CPACK_DEBIAN_PACKAGE_DEPENDS ", libarchive13, liblzma5 (>= 5.4.0)")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${CMAKE_SOURCE_DIR}/cmake/debian/conffiles)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
