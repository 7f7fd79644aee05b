#include "pending_logins.hpp"

#include <boost/asio/post.hpp>

namespace vondik::server {

PendingLogins::Ticket PendingLogins::join(boost::asio::any_io_executor executor, std::function<void()> close) {
    auto member = std::make_shared<Member>();
    member->executor = std::move(executor);
    member->close = std::move(close);
    std::shared_ptr<Member> oldest;
    {
        std::lock_guard lock(mutex_);
        if (members_.size() >= cap_) {
            oldest = std::move(members_.front());
            members_.pop_front();
            oldest->present = false;
            oldest->evicted = true;
        }
        member->place = members_.insert(members_.end(), member);
        member->present = true;
    }
    if (oldest) {
        // The oldest connection's socket belongs to its executor: closed
        // there, unless its task has finished meanwhile.
        auto ex = oldest->executor;
        boost::asio::post(ex, [oldest = std::move(oldest)] {
            if (!oldest->gone) oldest->close();
        });
    }
    return Ticket(this, std::move(member));
}

void PendingLogins::leave(const std::shared_ptr<Member>& member) {
    member->gone = true;
    std::lock_guard lock(mutex_);
    if (!member->present) return;
    members_.erase(member->place);
    member->present = false;
}

std::size_t PendingLogins::size() const {
    std::lock_guard lock(mutex_);
    return members_.size();
}

PendingLogins::Ticket::~Ticket() {
    if (member_) owner_->leave(member_);
}

bool PendingLogins::Ticket::evicted() const noexcept { return member_ && member_->evicted; }

}  // namespace vondik::server
