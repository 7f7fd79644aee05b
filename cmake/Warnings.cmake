# Warnings shared by every target of the project (linked PRIVATE).
add_library(vondik_warnings INTERFACE)
target_compile_options(vondik_warnings INTERFACE
  -Wall -Wextra -Wshadow -Wnon-virtual-dtor -Wcast-align -Woverloaded-virtual
  -Wimplicit-fallthrough -Wmisleading-indentation)
