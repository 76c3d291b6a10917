#pragma once
// Descriptors passed between processes over a unix socket (SCM_RIGHTS).
#include <sys/socket.h>

#include <cstddef>
#include <span>
#include <vector>

namespace flowtally::tracker {

// Sends Size bytes of Data and, with them, the descriptors Fds in one
// message (sendmsg Flags); whether all of it went.
bool SendWithDescriptors(int Socket, const void *Data, size_t Size, std::span<const int> Fds, int Flags);

// The descriptors that came with a received message, in order.
std::vector<int> DescriptorsOf(msghdr &Message);

} // namespace flowtally::tracker
