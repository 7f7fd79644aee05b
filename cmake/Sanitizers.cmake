# Options shared by every target: the sanitizers when VONDIK_SANITIZE is on.
add_library(vondik_options INTERFACE)
if(VONDIK_SANITIZE)
  target_compile_options(vondik_options INTERFACE
    -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=all)
  target_link_options(vondik_options INTERFACE -fsanitize=address,undefined)
endif()
