// libFuzzer entry points (clang -fsanitize=fuzzer); see fuzz/CMakeLists.txt.

#include "targets.hpp"

#ifndef VONDIK_FUZZ_TARGET
#error "define VONDIK_FUZZ_TARGET to control_json, packet or pre_login"
#endif

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    vondik::fuzz::VONDIK_FUZZ_TARGET(data, size);
    return 0;
}
