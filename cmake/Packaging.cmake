# Debian packages by CPack, one per component: the driver library with the
# platform and virtual-scanner libraries; the udev rule and the driver's
# resources, in a package whose name does not carry the soname; the
# development files; the application. Each package's version is the
# project's with the Debian revision of its packaging.
set(DRAVEX_DEBIAN_REVISION 1)
set(DRAVEX_PACKAGE_VERSION "${PROJECT_VERSION}-${DRAVEX_DEBIAN_REVISION}")
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_DEBIAN_PACKAGE_RELEASE ${DRAVEX_DEBIAN_REVISION})
set(CPACK_PACKAGE_VENDOR "Veltran")
set(CPACK_PACKAGE_CONTACT "Veltran <dravex@veltran.com>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL driver common dev app)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)
# Each package depends on what its shared libraries need; the libraries of
# this tree are found in its build folders.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS
  ${CMAKE_BINARY_DIR}/platform ${DRAVEX_MODULE_DIR} ${DRAVEX_VSCANNER_BUILD_PATH})
# A client built against this version runs with any later one of the soname.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
# The last step of each package (cmake/DebianPackage.cmake): the loader's
# cache is renewed by the ldconfig trigger alone, and the library packages
# say they can be installed for several architectures at once.
set(CPACK_POST_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/DebianPackage.cmake)
set(CPACK_DRAVEX_MULTI_ARCH libdravex0=same libdravex-dev=same libdravex-common=foreign)

set(CPACK_DEBIAN_DRIVER_PACKAGE_NAME libdravex0)
set(CPACK_DEBIAN_DRIVER_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_DRIVER_PACKAGE_CONTROL_EXTRA ${CMAKE_CURRENT_LIST_DIR}/debian/triggers)
set(CPACK_DEBIAN_DRIVER_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_COMPONENT_DRIVER_DEPENDS common)
set(CPACK_COMPONENT_DRIVER_DESCRIPTION "driver library for USB book scanners
Dravex finds and opens the scanner, programs its controller and analog front
end and talks to it over USB. This package holds the library and the platform
and virtual-scanner libraries it loads.")

# Files whose names do not change with the soname. Version 0.1.0 had them in
# libdravex0.
set(CPACK_DEBIAN_COMMON_PACKAGE_NAME libdravex-common)
set(CPACK_DEBIAN_COMMON_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_COMMON_PACKAGE_ARCHITECTURE all)
set(CPACK_DEBIAN_COMMON_PACKAGE_REPLACES "libdravex0 (<< ${DRAVEX_PACKAGE_VERSION})")
set(CPACK_DEBIAN_COMMON_PACKAGE_BREAKS "libdravex0 (<< ${DRAVEX_PACKAGE_VERSION})")
set(CPACK_COMPONENT_COMMON_DESCRIPTION "driver library for USB book scanners (common files)
The scanner's settings file that the Dravex driver reads and the udev rule
that gives the user at the seat access to the scanner.")

set(CPACK_DEBIAN_DEV_PACKAGE_NAME libdravex-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_COMPONENT_DEV_DEPENDS driver)
set(CPACK_COMPONENT_DEV_DESCRIPTION "driver library for USB book scanners (development files)
The headers of the scan API's function table and of the command block, the
pkg-config file dravex.pc and the link a client is built against.")

set(CPACK_DEBIAN_APP_PACKAGE_NAME lumafolio9100)
set(CPACK_DEBIAN_APP_PACKAGE_SECTION graphics)
set(CPACK_COMPONENT_APP_DEPENDS driver)
set(CPACK_DEBIAN_APP_PACKAGE_DEPENDS "xdg-utils")
# OCR is one target of several.
set(CPACK_DEBIAN_APP_PACKAGE_RECOMMENDS "tesseract-ocr, tesseract-ocr-eng")
set(CPACK_DEBIAN_APP_PACKAGE_SUGGESTS "cups")
set(CPACK_COMPONENT_APP_DESCRIPTION "button application for a book scanner
Lumafolio9100 scans the page on the glass at the press of the scanner's
front-panel buttons and saves it as an image or PDF file, or hands it on
to a printer, a mail message, another application or an OCR program.")

include(CPack)

# Each package's copyright file and Debian changelog, the application's
# manual page; compressed as Debian keeps them, without a time stamp.
configure_file(${CMAKE_CURRENT_LIST_DIR}/debian/changelog.in ${CMAKE_BINARY_DIR}/debian/changelog.Debian @ONLY)
configure_file(${CMAKE_CURRENT_LIST_DIR}/debian/lumafolio9100.1 ${CMAKE_BINARY_DIR}/debian/lumafolio9100.1 @ONLY)
foreach(page changelog.Debian lumafolio9100.1)
  execute_process(COMMAND gzip -9nf ${page} WORKING_DIRECTORY ${CMAKE_BINARY_DIR}/debian RESULT_VARIABLE gzipped)
  if(NOT gzipped EQUAL 0)
    message(FATAL_ERROR "gzip ${page}: ${gzipped}")
  endif()
endforeach()
foreach(component driver common dev app)
  string(TOUPPER ${component} upper)
  install(FILES ${CMAKE_CURRENT_LIST_DIR}/debian/copyright ${CMAKE_BINARY_DIR}/debian/changelog.Debian.gz
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${CPACK_DEBIAN_${upper}_PACKAGE_NAME} COMPONENT ${component}
    EXCLUDE_FROM_ALL)
endforeach()
install(FILES ${CMAKE_BINARY_DIR}/debian/lumafolio9100.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT app)
