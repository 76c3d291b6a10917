/*
 * Packs descriptors into the control data of a unix socket message, and unpacks them from one
 * already received; neither side closes any.
 */
#include "tracker/Tracker.Descriptors.h"

#include <cerrno>
#include <cstring>

namespace flowtally::tracker {

bool SendWithDescriptors(int Socket, const void *Data, size_t Size, std::span<const int> Fds, int Flags)
{
    iovec whole{const_cast<void *>(Data), Size};
    msghdr message{};
    message.msg_iov = &whole;
    message.msg_iovlen = 1;
    // CMSG_SPACE counts the padding after the data, which cmsg_len below leaves out.
    std::vector<char> control(CMSG_SPACE(sizeof(int) * Fds.size()));
    if (!Fds.empty()) {
        message.msg_control = control.data();
        message.msg_controllen = control.size();
        cmsghdr *rights = CMSG_FIRSTHDR(&message);
        rights->cmsg_level = SOL_SOCKET;
        rights->cmsg_type = SCM_RIGHTS;
        rights->cmsg_len = CMSG_LEN(sizeof(int) * Fds.size());
        std::memcpy(CMSG_DATA(rights), Fds.data(), sizeof(int) * Fds.size());
    }
    ssize_t sent;
    // A call that fails with EINTR has sent nothing, so repeating it duplicates neither bytes nor
    // descriptors.
    do
        sent = sendmsg(Socket, &message, Flags);
    while (sent < 0 && errno == EINTR);
    return sent == ssize_t(Size);
}

// The descriptors are already open in this process: the caller must close them.
std::vector<int> DescriptorsOf(msghdr &Message)
{
    std::vector<int> fds;
    for (cmsghdr *c = CMSG_FIRSTHDR(&Message); c; c = CMSG_NXTHDR(&Message, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS)
            continue;
        // cmsg_len includes the header: for two descriptors on 64-bit Linux, (24 - 16) / 4 = 2.
        const size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (size_t i = 0; i < count; ++i) {
            int fd;
            std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof(int));
            fds.push_back(fd);
        }
    }
    return fds;
}

} // namespace flowtally::tracker
