# What `cmake --install` puts where, and the packages CPack makes of it:
# `cpack -G DEB` for Linux (Debian), `cpack -G ZIP` for the Windows build.
# CMakePresets.json names both (`cpack --preset deb`, `cpack --preset zip`).
include(GNUInstallDirs)

set(ZARNIK_PACKAGE_SUMMARY "expand vbq archives, put edited files back, list and compact them")
set(ZARNIK_PACKAGE_DESCRIPTION
    "zarnik works on vbq archives: a directory of fixed layout at the start of the
file and the bytes of the listed files behind it. /E writes every file of an
archive into a folder tree; /U appends the files of the tree that changed to
the end of the archive and points their entries at the new bytes (/P appends
every present file), so an archive can be unpacked, edited and put back
without being rebuilt. /L lists and checks an archive and compares it with a
tree; /C writes it again without the bytes no entry points at any more; /R
puts back the files a tree lacks, or those named, without asking; /G writes
one entry's bytes to standard output, to look at it without writing it
anywhere.")

set(ZARNIK_PACKAGE_MAINTAINER "The zarnik developers <maintainers@zarnik.example>"
    CACHE STRING "The Maintainer field of the Debian package")

if(WIN32)
  # zarnik.exe: its version resource and manifest, and the README and the
  # licence as Windows text beside it. No manual page.
  enable_language(RC)
  set(ZARNIK_MANIFEST ${PROJECT_SOURCE_DIR}/packaging/zarnik.exe.manifest)
  configure_file(packaging/zarnik.rc.in ${PROJECT_BINARY_DIR}/zarnik.rc @ONLY)
  target_sources(zarnik PRIVATE ${PROJECT_BINARY_DIR}/zarnik.rc)
  set_property(SOURCE ${PROJECT_BINARY_DIR}/zarnik.rc APPEND PROPERTY OBJECT_DEPENDS
               ${ZARNIK_MANIFEST})
  configure_file(README.md ${PROJECT_BINARY_DIR}/README.txt @ONLY NEWLINE_STYLE CRLF)
  configure_file(LICENSE ${PROJECT_BINARY_DIR}/LICENSE.txt @ONLY NEWLINE_STYLE CRLF)

  install(TARGETS zarnik RUNTIME DESTINATION .)
  install(FILES ${PROJECT_BINARY_DIR}/README.txt ${PROJECT_BINARY_DIR}/LICENSE.txt DESTINATION .)
else()
  # The manual page, with the version filled in, gzipped as man looks for it.
  configure_file(doc/zarnik.1 ${PROJECT_BINARY_DIR}/doc/zarnik.1 @ONLY)
  find_program(ZARNIK_GZIP gzip REQUIRED)
  add_custom_command(
    OUTPUT ${PROJECT_BINARY_DIR}/doc/zarnik.1.gz
    # -n: no name or time stamp in the header, so the same page gives the
    # same bytes.
    COMMAND ${ZARNIK_GZIP} -9 -n -k -f zarnik.1
    DEPENDS ${PROJECT_BINARY_DIR}/doc/zarnik.1
    WORKING_DIRECTORY ${PROJECT_BINARY_DIR}/doc
    VERBATIM)
  add_custom_target(zarnik_manual ALL DEPENDS ${PROJECT_BINARY_DIR}/doc/zarnik.1.gz)

  # The licence in Debian's copyright format: the MIT text of LICENSE as
  # the "Expat" licence paragraph, each line indented, blank lines as ".".
  file(READ LICENSE ZARNIK_LICENSE_TEXT)
  string(FIND "${ZARNIK_LICENSE_TEXT}" "Permission is hereby granted" ZARNIK_PERMISSION_START)
  string(SUBSTRING "${ZARNIK_LICENSE_TEXT}" ${ZARNIK_PERMISSION_START} -1 ZARNIK_LICENSE_PARAGRAPH)
  string(STRIP "${ZARNIK_LICENSE_PARAGRAPH}" ZARNIK_LICENSE_PARAGRAPH)
  string(REPLACE "\n\n" "\n.\n" ZARNIK_LICENSE_PARAGRAPH "${ZARNIK_LICENSE_PARAGRAPH}")
  string(REPLACE "\n" "\n " ZARNIK_LICENSE_PARAGRAPH " ${ZARNIK_LICENSE_PARAGRAPH}")
  configure_file(packaging/copyright.in ${PROJECT_BINARY_DIR}/copyright @ONLY)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS LICENSE)

  # Debian wants a change log beside the copyright file.
  configure_file(packaging/changelog.in ${PROJECT_BINARY_DIR}/changelog @ONLY)
  add_custom_command(
    OUTPUT ${PROJECT_BINARY_DIR}/changelog.gz
    COMMAND ${ZARNIK_GZIP} -9 -n -k -f changelog
    DEPENDS ${PROJECT_BINARY_DIR}/changelog
    WORKING_DIRECTORY ${PROJECT_BINARY_DIR}
    VERBATIM)
  add_custom_target(zarnik_changelog ALL DEPENDS ${PROJECT_BINARY_DIR}/changelog.gz)

  install(TARGETS zarnik RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  install(FILES ${PROJECT_BINARY_DIR}/doc/zarnik.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  install(FILES ${PROJECT_BINARY_DIR}/copyright ${PROJECT_BINARY_DIR}/changelog.gz
          DESTINATION ${CMAKE_INSTALL_DOCDIR})
endif()

set(CPACK_PACKAGE_NAME zarnik)
set(CPACK_PACKAGE_VENDOR "The zarnik developers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${ZARNIK_PACKAGE_SUMMARY}")
set(CPACK_PACKAGE_DESCRIPTION "${ZARNIK_PACKAGE_DESCRIPTION}")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_STRIP_FILES ON)

if(WIN32)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_PACKAGE_FILE_NAME zarnik-${PROJECT_VERSION}-win32)
else()
  set(CPACK_GENERATOR DEB)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT) # zarnik_VERSION_ARCH.deb
  set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${ZARNIK_PACKAGE_MAINTAINER}")
  set(CPACK_DEBIAN_PACKAGE_SECTION utils)
  set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
  # The libraries the binary links against, as dpkg-shlibdeps finds them.
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
endif()

include(CPack)
