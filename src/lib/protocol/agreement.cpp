#include "protocol/agreement.hpp"

#include "protocol/packet.hpp"

namespace vondik::protocol {

std::size_t Agreement::chunk() const noexcept { return bulk() ? kStreamChunk : kTerminalChunk; }

Agreement agree(const Offer& offer, const Login& login) {
    Agreement a;
    a.resumable = login.resume.has_value() && offer.resume_secs.has_value();
    a.flow = login.flow && offer.flow;
    a.forward = login.forward && offer.forward;
    a.execute = !a.forward || login.execute;
    a.command = a.execute && login.command.has_value() && offer.commands;
    a.pty = a.execute && (!a.command || login.command->pty);
    return a;
}

std::ostream& operator<<(std::ostream& out, const Agreement& a) {
    return out << "{resumable " << a.resumable << ", flow " << a.flow << ", command " << a.command << ", pty " << a.pty
               << ", forward " << a.forward << ", execute " << a.execute << "}";
}

}  // namespace vondik::protocol
