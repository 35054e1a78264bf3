# Installing the suite like any other Linux tool, and its Debian package.
#
#   PREFIX/lib/kivo/        the programs, pkunzip and kivo-host, side by side, and
#                           KIVO.CFG, a link to SYSCONFDIR/kivo/KIVO.CFG (the
#                           programs find KIVO.CFG beside their resolved own
#                           file, so one copy serves every link)
#   PREFIX/bin/             links to each program, under the suite's name and in
#                           lower case (KIVODB15, kivodb15, ...), and kivo-host
#   SYSCONFDIR/kivo/        KIVO.CFG and an empty path list paths.lst, each only
#                           when none is there
#   SYSCONFDIR/logrotate.d/kivo  the rotation of /var/log/kivo
#   PREFIX/share/man/       the manual pages, compressed, the lower-case names
#                           linked to the suite's
#   PREFIX/share/doc/kivo/  README.md (the host recipes, the nightly rebuild),
#                           BEHAVIOUR.md, copyright, changelog.Debian.gz, and
#                           examples/KIVO.CFG, the configuration as installed
#
# SYSCONFDIR is /etc for the prefix /usr and PREFIX/etc for any other, decided
# when installing, so that `cmake --install --prefix` and the package agree. The
# link to KIVO.CFG is absolute under /usr (it leaves /usr) and relative under any
# other prefix (it stays inside it).

set(KIVO_INSTALLED_PROGRAMS KIVODB15 KIVOFC15 KIVOAB15 KIVODR15 KIVOIX15 kivo-host)
set(KIVO_LINKED_PROGRAMS KIVODB15 KIVOFC15 KIVOAB15 KIVODR15 KIVOIX15)
set(kivo_debian ${CMAKE_SOURCE_DIR}/cmake/debian)
set(kivo_doc share/doc/kivo)

install(TARGETS ${KIVO_INSTALLED_PROGRAMS} pkunzip RUNTIME DESTINATION lib/kivo)

# The manual pages and the changelog, compressed as Debian ships them (gzip -9n:
# no name or time stamp, so the same page gives the same bytes).
file(GLOB kivo_pages CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/man/*.[15])
set(kivo_gzipped)
foreach(source ${kivo_pages} ${kivo_debian}/changelog)
  get_filename_component(name ${source} NAME)
  if(name STREQUAL "changelog")
    set(name changelog.Debian)
  endif()
  set(target ${CMAKE_BINARY_DIR}/gz/${name}.gz)
  add_custom_command(OUTPUT ${target}
                     COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/gz
                     COMMAND sh -c "gzip -9n -c \"$1\" >\"$2\"" sh ${source} ${target}
                     DEPENDS ${source} VERBATIM)
  list(APPEND kivo_gzipped ${target})
  if(name MATCHES "\\.([15])$")
    install(FILES ${target} DESTINATION share/man/man${CMAKE_MATCH_1})
  endif()
endforeach()
add_custom_target(kivo_gzipped ALL DEPENDS ${kivo_gzipped})
install(FILES ${CMAKE_BINARY_DIR}/gz/changelog.Debian.gz ${kivo_debian}/copyright
              ${CMAKE_SOURCE_DIR}/README.md ${CMAKE_SOURCE_DIR}/docs/BEHAVIOUR.md
        DESTINATION ${kivo_doc})
install(FILES ${kivo_debian}/lintian-overrides DESTINATION share/lintian/overrides RENAME kivo)

# The links, the configuration and the rotation, made when installing (DESTDIR
# honoured).
install(CODE "
  set(prefix \"\${CMAKE_INSTALL_PREFIX}\")
  if(prefix STREQUAL \"/usr\")
    set(sysconf \"/etc\")
  else()
    set(sysconf \"\${prefix}/etc\")
  endif()
  set(root \"\$ENV{DESTDIR}\")
  file(MAKE_DIRECTORY \"\${root}\${prefix}/bin\" \"\${root}\${sysconf}/kivo\" \"\${root}\${sysconf}/logrotate.d\")
  foreach(program ${KIVO_LINKED_PROGRAMS})
    string(TOLOWER \${program} lower)
    foreach(name \${program} \${lower})
      file(REMOVE \"\${root}\${prefix}/bin/\${name}\")
      file(CREATE_LINK \"../lib/kivo/\${program}\" \"\${root}\${prefix}/bin/\${name}\" SYMBOLIC)
    endforeach()
    file(REMOVE \"\${root}\${prefix}/share/man/man1/\${lower}.1.gz\")
    file(CREATE_LINK \"\${program}.1.gz\" \"\${root}\${prefix}/share/man/man1/\${lower}.1.gz\" SYMBOLIC)
  endforeach()
  file(REMOVE \"\${root}\${prefix}/bin/kivo-host\")
  file(CREATE_LINK \"../lib/kivo/kivo-host\" \"\${root}\${prefix}/bin/kivo-host\" SYMBOLIC)

  file(READ \"${CMAKE_SOURCE_DIR}/man/KIVO.CFG.sample\" sample)
  string(REPLACE \"@SYSCONFDIR@\" \"\${sysconf}\" sample \"\${sample}\")
  file(WRITE \"\${root}\${prefix}/${kivo_doc}/examples/KIVO.CFG\" \"\${sample}\")
  foreach(name KIVO.CFG paths.lst)
    set(file \"\${root}\${sysconf}/kivo/\${name}\")
    if(EXISTS \"\${file}\")
      message(STATUS \"Kept: \${file}\")
    else()
      if(name STREQUAL \"KIVO.CFG\")
        file(WRITE \"\${file}\" \"\${sample}\")
      else()
        file(WRITE \"\${file}\" \"\")
      endif()
      message(STATUS \"Installing: \${file}\")
    endif()
  endforeach()
  # The update's timer and its cron line for hosts without systemd: both off
  # until the sysop turns them on.
  if(prefix STREQUAL \"/usr\")
    set(unitdir \"/lib/systemd/system\")
  else()
    set(unitdir \"\${prefix}/lib/systemd/system\")
  endif()
  file(MAKE_DIRECTORY \"\${root}\${unitdir}\" \"\${root}\${sysconf}/cron.d\")
  foreach(unit kivo-update.service kivo-update.timer kivo-update.cron)
    file(READ \"${kivo_debian}/\${unit}\" text)
    string(REPLACE \"@PREFIX@\" \"\${prefix}\" text \"\${text}\")
    if(unit STREQUAL \"kivo-update.cron\")
      set(target \"\${root}\${sysconf}/cron.d/kivo-update\")
      if(EXISTS \"\${target}\")
        continue()  # the sysop's, perhaps turned on
      endif()
    else()
      set(target \"\${root}\${unitdir}/\${unit}\")
    endif()
    file(WRITE \"\${target}\" \"\${text}\")
  endforeach()
  file(COPY \"${kivo_debian}/logrotate\" DESTINATION \"\${root}\${sysconf}/logrotate.d\")
  file(RENAME \"\${root}\${sysconf}/logrotate.d/logrotate\" \"\${root}\${sysconf}/logrotate.d/kivo\")

  if(prefix STREQUAL \"/usr\")
    set(link \"\${sysconf}/kivo/KIVO.CFG\")
  else()
    file(RELATIVE_PATH link \"\${prefix}/lib/kivo\" \"\${sysconf}/kivo/KIVO.CFG\")
  endif()
  file(REMOVE \"\${root}\${prefix}/lib/kivo/KIVO.CFG\")
  file(CREATE_LINK \"\${link}\" \"\${root}\${prefix}/lib/kivo/KIVO.CFG\" SYMBOLIC)
")

# make package: a Debian package of the same tree under /usr, stripped (the
# build keeps its debug information), setting up the kivo group and the shared
# folders when installed (cmake/debian/postinst).
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kivo)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_CONTACT "KIVO maintainers <maintainers@users.noreply.c-seed-29071014.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "duplicate upload checking for BBS file areas")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "A database builder, an upload tester, an advert builder, a duplicate reporter\n and a host adapter for today's Linux BBS hosts, reading and writing the DOS\n suite's own database files.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libzip4")  # loaded at run time by kivo-host
# pkunzip loads libarchive for PPMd members, and decodes LZMA without an end
# marker with a liblzma filter that 5.4 brought (a value, which shlibdeps cannot
# see); shlibdeps finds the rest of what it links. postinst makes the group with
# groupadd (passwd).
string(APPEND CPACK_DEBIAN_PACKAGE_DEPENDS ", libarchive13, liblzma5 (>= 5.4.0), passwd")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${kivo_debian}/conffiles ${kivo_debian}/postinst)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_POST_BUILD_SCRIPTS ${kivo_debian}/finish-deb.cmake)
include(CPack)
