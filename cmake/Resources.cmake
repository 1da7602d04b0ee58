# A bundle's resources: the files of a source folder copied into a folder of
# the build tree (where the program finds them when it runs from there) by a
# target of that name, and installed to <datadir>/<installName>. A file named
# <name>.in becomes <name> with the project's variables (@PROJECT_VERSION@)
# filled in; subfolders are not part of the bundle. COMPONENT names the
# install component (default: the folder's).
function(dravex_bundle_resources target sourceDir buildDir installName)
  cmake_parse_arguments(B "" "COMPONENT" "" ${ARGN})
  set(component)
  if(B_COMPONENT)
    set(component COMPONENT ${B_COMPONENT})
  endif()
  file(GLOB files LIST_DIRECTORIES false CONFIGURE_DEPENDS ${sourceDir}/*)
  set(copied)
  foreach(src ${files})
    get_filename_component(name ${src} NAME)
    if(name MATCHES "^(.+)\\.in$")
      set(dst ${buildDir}/${CMAKE_MATCH_1})
      configure_file(${src} ${dst} @ONLY)
    else()
      set(dst ${buildDir}/${name})
      add_custom_command(OUTPUT ${dst}
        COMMAND ${CMAKE_COMMAND} -E make_directory ${buildDir}
        COMMAND ${CMAKE_COMMAND} -E copy_if_different ${src} ${dst}
        DEPENDS ${src} VERBATIM)
    endif()
    list(APPEND copied ${dst})
  endforeach()
  add_custom_target(${target} ALL DEPENDS ${copied})
  install(FILES ${copied} DESTINATION ${CMAKE_INSTALL_DATADIR}/${installName} ${component})
endfunction()
