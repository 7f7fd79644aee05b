#include "pending_logins.hpp"

#include <algorithm>
#include <boost/asio/post.hpp>
#include <map>

namespace vondik::server {

std::list<std::shared_ptr<PendingLogins::Member>>::iterator PendingLogins::choose_victim() {
    std::map<boost::asio::ip::address, std::size_t> waiting;
    std::size_t most = 0;
    for (const auto& m : members_) {
        if (!m->judged) most = std::max(most, ++waiting[m->source]);
    }
    return std::find_if(members_.begin(), members_.end(),
                        [&](const auto& m) { return !m->judged && waiting[m->source] == most; });
}

PendingLogins::Ticket PendingLogins::join(boost::asio::any_io_executor executor, std::function<void()> close,
                                          const boost::asio::ip::address& source) {
    auto member = std::make_shared<Member>();
    member->executor = std::move(executor);
    member->close = std::move(close);
    member->source = source;
    std::shared_ptr<Member> oldest;
    {
        std::lock_guard lock(mutex_);
        if (members_.size() >= cap_) {
            const auto victim = choose_victim();
            if (victim == members_.end()) return Ticket(this, nullptr);
            oldest = std::move(*victim);
            members_.erase(victim);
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

void PendingLogins::Ticket::source_is(const boost::asio::ip::address& source) {
    if (!member_) return;
    std::lock_guard lock(owner_->mutex_);
    member_->source = source;
}

void PendingLogins::Ticket::judged() {
    if (!member_) return;
    std::lock_guard lock(owner_->mutex_);
    member_->judged = true;
}

}  // namespace vondik::server
