#pragma once
// The descriptors a benchmark opens, closed when it ends, so that the next
// benchmark of the same process starts with the descriptors it had.
#include <sys/resource.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace flowtally::bench {

class TDescriptors
{
public:
    // The soft descriptor limit raised to the hard one, for many sockets.
    TDescriptors()
    {
        rlimit limit;
        getrlimit(RLIMIT_NOFILE, &limit);
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
    ~TDescriptors()
    {
        for (const int fd : m_fds)
            close(fd);
    }
    TDescriptors(const TDescriptors &) = delete;
    TDescriptors &operator=(const TDescriptors &) = delete;

    // Keeps Fd (when it is one) and hands it back.
    int Keep(int Fd)
    {
        if (Fd >= 0)
            m_fds.push_back(Fd);
        return Fd;
    }

    // Why the set could not be opened whole; empty when it was.
    std::string error;

private:
    std::vector<int> m_fds;
};

} // namespace flowtally::bench
