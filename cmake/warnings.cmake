# One warning policy for every target of ours.
add_library(vlk_warnings INTERFACE)
target_compile_options(vlk_warnings INTERFACE -Wall -Wextra -Wformat=2 -Wno-format-nonliteral)
if(VLK_WERROR)
  target_compile_options(vlk_warnings INTERFACE -Werror)
endif()
