# Debian's compiler and linker flags with every hardening feature, as
# dpkg-buildflags gives them, for every tree but the sanitizer and fuzzer
# trees (whose runtimes do that work). The build type keeps its own
# optimisation and debug flags; the fortified functions need optimisation
# and are left out of a Debug tree. The package build (scripts/package)
# passes dpkg-buildflags' whole output itself, with its file prefix maps.
# DRAVEX_HARDENED tells the package test whether the binaries are hardened.
set(DRAVEX_HARDENED OFF)
if(DRAVEX_HARDENING AND NOT DRAVEX_SANITIZE AND NOT DRAVEX_FUZZ AND NOT CMAKE_CXX_FLAGS MATCHES "-fsanitize=")
  find_program(DRAVEX_DPKG_BUILDFLAGS dpkg-buildflags)
  if(DRAVEX_DPKG_BUILDFLAGS)
    foreach(kind CPPFLAGS CXXFLAGS LDFLAGS)
      execute_process(COMMAND ${CMAKE_COMMAND} -E env DEB_BUILD_MAINT_OPTIONS=hardening=+all
        ${DRAVEX_DPKG_BUILDFLAGS} --get ${kind}
        OUTPUT_VARIABLE flags OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE failed)
      if(failed)
        message(FATAL_ERROR "dpkg-buildflags --get ${kind}: ${failed}")
      endif()
      separate_arguments(flags UNIX_COMMAND "${flags}")
      list(FILTER flags EXCLUDE REGEX "^(-g|-O[0-9sz]?|-ffile-prefix-map=.*)$")
      set(dravex_${kind} ${flags})
    endforeach()
    list(TRANSFORM dravex_CPPFLAGS PREPEND "$<$<NOT:$<CONFIG:Debug>>:" )
    list(TRANSFORM dravex_CPPFLAGS APPEND ">")
    # Stack clash protection, which Debian 12's dpkg-buildflags does not give
    # yet. (Control-flow protection would be lost at the link: the system's
    # start files are built without it.)
    include(CheckCXXCompilerFlag)
    check_cxx_compiler_flag(-fstack-clash-protection DRAVEX_HAS_STACK_CLASH_PROTECTION)
    if(DRAVEX_HAS_STACK_CLASH_PROTECTION)
      list(APPEND dravex_CXXFLAGS -fstack-clash-protection)
    endif()
    add_compile_options(${dravex_CPPFLAGS} ${dravex_CXXFLAGS})
    add_link_options(${dravex_LDFLAGS})
    set(DRAVEX_HARDENED ON)
  endif()
endif()
