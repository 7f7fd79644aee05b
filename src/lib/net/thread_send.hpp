#pragma once
// Sending into an Asio channel from a plain thread (a pty reader, an input
// reader), blocking while the channel is full.

#include <boost/system/error_code.hpp>
#include <future>
#include <memory>
#include <utility>

namespace vondik::net {

// Sends `item` into `channel`, waiting while it is full; false once the
// channel has been closed (the item is then dropped). The usual case, room in
// the channel or a receiver waiting, costs no handler and no thread hop;
// otherwise the completion runs on the channel's own executor. Must not be
// called from a thread of that executor.
template <class Channel, class Item>
bool send_from_thread(Channel& channel, Item item) {
    // try_send moves the item only when it succeeds.
    if (channel.try_send(boost::system::error_code{}, std::move(item))) return true;
    if (!channel.is_open()) return false;
    auto done = std::make_shared<std::promise<bool>>();
    auto result = done->get_future();
    channel.async_send(boost::system::error_code{}, std::move(item),
                       [done](boost::system::error_code ec) { done->set_value(!ec); });
    return result.get();
}

}  // namespace vondik::net
