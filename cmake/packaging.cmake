# Installing and packaging: make install's tree, and the Debian package of the same files.
# The manual pages and the changelog are installed compressed, as Debian ships them.
include(GNUInstallDirs)

# Compressed copies in the build tree; gzip -n keeps no name or time, so a rebuild gives the
# same bytes.
set(KORVAN_PACKAGE_DIR ${CMAKE_BINARY_DIR}/package-files)
function(korvan_gzip source target)
  add_custom_command(
    OUTPUT ${target}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${KORVAN_PACKAGE_DIR}
    COMMAND sh -c "gzip -9nc < \"$1\" > \"$2\"" sh ${source} ${target}
    DEPENDS ${source}
    COMMENT "Compressing ${source}"
    VERBATIM)
endfunction()
korvan_gzip(${KORVAN_MAN_DIR}/korvan.1 ${KORVAN_PACKAGE_DIR}/korvan.1.gz)
korvan_gzip(${KORVAN_MAN_DIR}/korvan-station.1 ${KORVAN_PACKAGE_DIR}/korvan-station.1.gz)
korvan_gzip(${KORVAN_MAN_DIR}/tamo.3 ${KORVAN_PACKAGE_DIR}/tamo.3.gz)
korvan_gzip(${PROJECT_SOURCE_DIR}/packaging/changelog ${KORVAN_PACKAGE_DIR}/changelog.gz)
add_custom_target(package_files ALL
  DEPENDS ${KORVAN_PACKAGE_DIR}/korvan.1.gz ${KORVAN_PACKAGE_DIR}/korvan-station.1.gz
          ${KORVAN_PACKAGE_DIR}/tamo.3.gz ${KORVAN_PACKAGE_DIR}/changelog.gz)

install(TARGETS korvan korvan-station RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${KORVAN_PACKAGE_DIR}/korvan.1.gz ${KORVAN_PACKAGE_DIR}/korvan-station.1.gz
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${KORVAN_PACKAGE_DIR}/tamo.3.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man3)
install(FILES README.md docs/tamoapi.md docs/trace.md packaging/copyright ${KORVAN_PACKAGE_DIR}/changelog.gz
        DESTINATION ${CMAKE_INSTALL_DOCDIR})

# make package: the Debian package, installed under /usr.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME korvan)
set(CPACK_PACKAGE_VENDOR "Korvan makers")
set(CPACK_PACKAGE_CONTACT "Korvan makers <korvan@example.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "model railway console for a text terminal")
# The extended description, line by line as the control file shows it (CPack puts the
# summary before it).
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "Korvan runs a model railway by hand from a text terminal: eight decoders,
up to 256 turnouts and 73 sensor groups on one 80x34 screen, through its own
command-station library, TamoAPI. It speaks Intellibox P50X, LocoNet,
XpressNet, Maerklin 6050 and Selectrix on serial lines, and has a simulated
station built in.
.
korvan-station emulates a command station on a pseudo-terminal.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The versions the programs need, as dpkg-shlibdeps reads them from the binaries (the C
# library's symbol versions among them), so apt refuses a system too old to run them.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SUGGESTS man-db)
include(CPack)
