# Debian packages by CPack, one per component: the driver library with the
# platform and virtual-scanner libraries, its udev rule and resources; its
# development files; the application. Every version is the project's.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Veltran")
set(CPACK_PACKAGE_CONTACT "Veltran <dravex@veltran.com>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL driver dev app)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)
# Each package depends on what its shared libraries need; the libraries of
# this tree are found in its build folders.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS
  ${CMAKE_BINARY_DIR}/platform ${DRAVEX_MODULE_DIR} ${DRAVEX_VSCANNER_BUILD_PATH})
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY "=")

set(CPACK_DEBIAN_DRIVER_PACKAGE_NAME libdravex0)
set(CPACK_DEBIAN_DRIVER_PACKAGE_SECTION libs)
# The loader's cache is renewed by a trigger once the libraries are unpacked.
set(CPACK_DEBIAN_DRIVER_PACKAGE_CONTROL_EXTRA ${CMAKE_CURRENT_LIST_DIR}/debian/triggers)
set(CPACK_DEBIAN_DRIVER_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_COMPONENT_DRIVER_DESCRIPTION "driver library for USB book scanners
Dravex finds and opens the scanner, programs its controller and analog front
end and talks to it over USB. This package holds the library, the platform
and virtual-scanner libraries it loads, its resources and the udev rule that
gives the user at the seat access to the scanner.")

set(CPACK_DEBIAN_DEV_PACKAGE_NAME libdravex-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_COMPONENT_DEV_DEPENDS driver)
set(CPACK_COMPONENT_DEV_DESCRIPTION "driver library for USB book scanners (development files)
The headers of the scan API's function table and of the command block, the
pkg-config file dravex.pc and the links a client is built against.")

set(CPACK_DEBIAN_APP_PACKAGE_NAME lumafolio9100)
set(CPACK_DEBIAN_APP_PACKAGE_SECTION graphics)
set(CPACK_COMPONENT_APP_DEPENDS driver)
set(CPACK_DEBIAN_APP_PACKAGE_DEPENDS "xdg-utils, tesseract-ocr, tesseract-ocr-eng")
set(CPACK_DEBIAN_APP_PACKAGE_SUGGESTS "cups")
set(CPACK_COMPONENT_APP_DESCRIPTION "button application for a book scanner
Lumafolio9100 scans the page on the glass at the press of the scanner's
front-panel buttons and saves it as an image or PDF file, or hands it on
to a printer, a mail message, another application or an OCR program.")

include(CPack)

# Each package's copyright file.
foreach(component driver dev app)
  string(TOUPPER ${component} upper)
  install(FILES ${CMAKE_CURRENT_LIST_DIR}/debian/copyright
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${CPACK_DEBIAN_${upper}_PACKAGE_NAME} COMPONENT ${component}
    EXCLUDE_FROM_ALL)
endforeach()
