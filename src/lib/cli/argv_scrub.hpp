#pragma once
// Secrets given on the command line are visible to every local user through
// /proc/PID/cmdline; both programs overwrite them once parsed.

#include <initializer_list>
#include <string_view>

namespace vondik::cli {

// Overwrites the value of each of `options` in argv with zero bytes (both
// "--opt value" and "--opt=value").
void scrub_argv(int argc, char** argv, std::initializer_list<std::string_view> options);

}  // namespace vondik::cli
