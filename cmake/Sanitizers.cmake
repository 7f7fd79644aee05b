# Options shared by every target: the sanitizers when VONDIK_SANITIZE is on.
add_library(vondik_options INTERFACE)
if(VONDIK_SANITIZE)
  target_compile_options(vondik_options INTERFACE
    -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=all)
  target_link_options(vondik_options INTERFACE -fsanitize=address,undefined)
endif()

# ThreadSanitizer: the server's reader and writer threads, the queues
# between threads and coroutines, the client's input thread.
option(VONDIK_TSAN "Build with ThreadSanitizer" OFF)
if(VONDIK_TSAN)
  if(VONDIK_SANITIZE)
    message(FATAL_ERROR "VONDIK_TSAN and VONDIK_SANITIZE exclude each other")
  endif()
  # -Wno-tsan: GCC warns at every use of std::atomic_thread_fence in Asio's
  # headers that ThreadSanitizer does not model fences; the warning is about
  # the tool, not our code.
  target_compile_options(vondik_options INTERFACE -fsanitize=thread -fno-omit-frame-pointer -Wno-tsan)
  target_link_options(vondik_options INTERFACE -fsanitize=thread)
endif()

# The fuzzing build: every object the fuzzers link (the library, the
# server's code, the targets) carries libFuzzer's coverage counters and the
# sanitizers, so the fuzzer sees the code under test and AddressSanitizer
# watches it. Only the fuzz executables link libFuzzer's main.
option(VONDIK_FUZZ "Build the libFuzzer executables, everything instrumented (clang only)" OFF)
if(VONDIK_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "VONDIK_FUZZ needs clang: CXX=clang++ cmake -DVONDIK_FUZZ=ON ...")
  endif()
  # UBSan's function check is left out: clang 14 cannot emit it for the
  # coroutines here ("Cannot represent a difference across sections").
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize=function
    -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=address,undefined)
endif()
