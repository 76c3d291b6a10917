// A library for the engine's tests to load: 64 KB of constants of its own,
// which the release of read-only library mappings must let go of and which
// read back the same afterwards.
#include <array>
#include <cstddef>

namespace {

constexpr std::size_t kProbeSize = 64 * 1024;

constexpr std::array<unsigned char, kProbeSize> MakeProbe()
{
    std::array<unsigned char, kProbeSize> bytes{};
    for (std::size_t i = 0; i < kProbeSize; ++i)
        bytes[i] = static_cast<unsigned char>('a' + i % 26);
    return bytes;
}

constexpr std::array<unsigned char, kProbeSize> kProbe = MakeProbe();

} // namespace

extern "C" __attribute__((visibility("default"))) const unsigned char *FlowtallyProbeData(std::size_t *size)
{
    *size = kProbe.size();
    return kProbe.data();
}
