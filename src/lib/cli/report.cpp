#include "report.hpp"

#include <csignal>
#include <cstdio>
#include <string>

namespace vondik::cli {

int report(const Error& error) {
    switch (error.kind()) {
    case Error::Kind::Interrupted:
        // As if the interrupt had reached the program: no handler is
        // installed for it.
        std::signal(SIGINT, SIG_DFL);
        std::raise(SIGINT);
        break;
    case Error::Kind::Runtime:  // its message alone
        std::fprintf(stderr, "%s\n", std::string(error.message()).c_str());
        return kExitRuntime;
    case Error::Kind::Failure: break;
    }
    std::fputs(format_report(error).c_str(), stderr);
    return kExitFailure;
}

Error runtime_not_built(std::string_view why) {
    return Error::runtime("Failed building the Runtime: " + std::string(why));
}

}  // namespace vondik::cli
