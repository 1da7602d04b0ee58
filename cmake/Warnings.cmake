# Project-wide warning and sanitizer flags, applied through dravex_target_defaults().
function(dravex_target_defaults target)
  target_compile_options(${target} PRIVATE -Wall -Wextra)
  if(DRAVEX_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()

if(DRAVEX_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()
