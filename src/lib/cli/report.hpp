#pragma once
// The end of both programs: an error that reached main, reported once on
// standard error, and the exit status it maps to.

#include <string_view>

#include "error.hpp"

namespace vondik::cli {

inline constexpr int kExitFailure = 1;    // an `Error: ...` report
inline constexpr int kExitRuntime = 101;  // the program could not run at all

// Prints the error as its kind asks and returns the status: a failure is the
// whole report (status 1), a runtime failure its message alone (101). An
// interruption ends the process as SIGINT does and does not return.
[[nodiscard]] int report(const Error& error);

// The runtime failure of a program whose event loop (or, in the server, a
// worker thread of it) could not be built: "Failed building the Runtime:
// WHY".
[[nodiscard]] Error runtime_not_built(std::string_view why);

}  // namespace vondik::cli
