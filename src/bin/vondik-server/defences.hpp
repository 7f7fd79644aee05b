#pragma once
// What the sessions guard together: the sources that failed, the
// connections still waiting for their login, and the resumable sessions a
// client may reattach to.

#include <cstddef>
#include <memory>

#include "penalty_box.hpp"
#include "pending_logins.hpp"
#include "session_registry.hpp"
#include "settings.hpp"

namespace vondik::server {

class Session;
using Sessions = SessionRegistry<Session>;

struct Defences {
    explicit Defences(std::size_t max_pending_logins, std::size_t max_detached = kDefaultMaxDetached)
            : pending(max_pending_logins), sessions(max_detached) {}
    PenaltyBox penalties;
    PendingLogins pending;
    Sessions sessions;
};
using SharedDefences = std::shared_ptr<Defences>;

}  // namespace vondik::server
