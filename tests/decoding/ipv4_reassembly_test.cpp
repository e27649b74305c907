#include "engine/decoding/ipv4_reassembly.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "decoding/capture_builder.h"

using namespace decoding_test;

namespace {

// One fragment given to the reassembly: its bytes, time, and whether the
// capture cut it.
struct Fragment {
    std::vector<uint8_t> bytes;
    uint32_t time = 0;
    bool cut = false;
};

struct Reassembled {
    int completed = 0;
    std::vector<uint8_t> last;
    // Each datagram given up: "<fragments> <why>".
    std::vector<std::string> dropped;
};

Reassembled Reassemble(Ipv4Reassembly& r, const std::vector<Fragment>& steps, bool end = true)
{
    Reassembled out;
    std::vector<Ipv4Reassembly::Dropped> dropped;
    for (const Fragment& g : steps) {
        if (r.Add(g.bytes.data(), static_cast<int>(g.bytes.size()), 4 * (g.bytes[0] & 0x0F), g.cut, g.time, dropped) ==
            Ipv4Reassembly::Outcome::complete) {
            ++out.completed;
            out.last = r.datagram();
        }
    }
    if (end)
        r.DropAll(dropped);
    for (const auto& d : dropped)
        out.dropped.push_back(std::to_string(d.fragments) + " " + d.why);
    return out;
}

std::vector<uint8_t> RtpDatagram(uint16_t id, size_t payload, uint8_t fill = 0x11)
{
    std::vector<uint8_t> p = RtpPacket(Flow(), 0, 1, 0, std::vector<uint8_t>(payload, fill));
    Put16(p, 4, id);
    return p;
}

} // namespace

// Fragments in any order make the datagram the sender wrote, byte for byte;
// a datagram whose fragments do not fit together, or never all come, is
// given up with its reason and its count of fragments, and nothing of it is
// taken.
TEST(Ipv4Reassembly, FragmentsMakeTheDatagramOrAreGivenUpWithTheirReason)
{
    const std::vector<uint8_t> p = RtpDatagram(7, 400); // 420 bytes behind the IP header
    const auto f = Ipv4Fragments(p, {160, 160});
    const auto other = Ipv4Fragments(RtpDatagram(7, 400, 0x22), {152, 160});
    const auto eights = Ipv4Fragments(p, {152});
    std::vector<uint8_t> odd = Ipv4Fragments(p, {100})[0];
    std::vector<uint8_t> far = f[2];
    Put16(far, 6, 8191);
    std::vector<uint8_t> short_last = Ipv4Fragments(p, {160, 160})[2];
    short_last.resize(short_last.size() - 20);
    Put16(short_last, 2, static_cast<uint16_t>(short_last.size()));
    // The largest datagram behind a plain header, whose first fragment
    // carries 40 bytes of options: 40 bytes too many once put together.
    std::vector<Fragment> longer_first;
    for (const auto& g : Ipv4FragmentsAtMtu(RtpDatagram(7, 65535 - 40), 1500))
        longer_first.push_back({longer_first.empty() ? WithIpOptions(g, 40) : g});
    const struct {
        const char* what;
        std::vector<Fragment> steps;
        int completed;
        std::vector<std::string> dropped;
    } cases[] = {
        {"in order", {{f[0]}, {f[1]}, {f[2]}}, 1, {}},
        {"last first", {{f[2]}, {f[1]}, {f[0]}}, 1, {}},
        {"middle first", {{f[1]}, {f[0]}, {f[2]}}, 1, {}},
        {"a fragment twice", {{f[0]}, {f[1]}, {f[1]}, {f[2]}}, 1, {}},
        {"overlap with other bytes", {{f[0]}, {other[1]}, {f[1]}, {f[2]}}, 0, {"2 overlapping fragments", "2 incomplete at the end of the capture"}},
        {"overlap with the same bytes", {{f[0]}, {eights[1]}}, 0, {"2 overlapping fragments"}},
        {"only the first, more to come", {{f[0]}}, 0, {"1 incomplete at the end of the capture"}},
        {"no last fragment", {{f[0]}, {f[1]}}, 0, {"2 incomplete at the end of the capture"}},
        {"more to come but not 8 bytes", {{odd}}, 0, {"1 a fragment of a length no datagram splits into"}},
        {"two different last fragments", {{f[2]}, {short_last}}, 0, {"2 two different last fragments"}},
        {"beyond 65,535 bytes", {{far}}, 0, {"1 fragments beyond 65,535 bytes"}},
        {"beyond 65,535 bytes behind a longer first header", longer_first, 0, {std::to_string(longer_first.size()) + " fragments beyond 65,535 bytes"}},
        {"cut by the capture", {{f[0]}, {f[1], 0, true}}, 0, {"2 a fragment cut by the capture"}},
        {"rest after 2 s", {{f[0], 0}, {f[1], 2001}, {f[2], 2002}}, 0, {"1 incomplete", "2 incomplete at the end of the capture"}},
        {"rest after a step back of the clock", {{f[0], 5000}, {f[1], 0}, {f[2], 0}}, 0, {"1 incomplete", "2 incomplete at the end of the capture"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Ipv4Reassembly r;
        const Reassembled got = Reassemble(r, c.steps);
        EXPECT_EQ(got.completed, c.completed);
        if (c.completed != 0) {
            EXPECT_EQ(got.last, p);
        }
        EXPECT_EQ(got.dropped, c.dropped);
        EXPECT_EQ(r.held_datagrams(), 0u);
        EXPECT_EQ(r.held_bytes(), 0u);
    }
}

// What is held is bounded, in datagrams and in bytes, the oldest going
// first; a datagram that completes is unaffected by those given up.
TEST(Ipv4Reassembly, HeldFragmentsAreBoundedOldestFirst)
{
    Ipv4Reassembly r;
    std::vector<Fragment> firsts;
    for (uint16_t id = 0; id < Ipv4Reassembly::kMaxDatagrams + 3; ++id)
        firsts.push_back({Ipv4Fragments(RtpDatagram(id, 400), {160})[0]});
    Reassembled got = Reassemble(r, firsts, false);
    EXPECT_EQ(r.held_datagrams(), Ipv4Reassembly::kMaxDatagrams);
    EXPECT_EQ(got.dropped, std::vector<std::string>(3, "1 no room for newer fragments"));

    // Last fragments far into their datagrams: each holds some 64 KB.
    Ipv4Reassembly big;
    std::vector<Fragment> far;
    for (uint16_t id = 0; id < 20; ++id) {
        std::vector<uint8_t> last = Ipv4Fragments(RtpDatagram(id, 1000), {160})[1];
        Put16(last, 6, 8000);
        far.push_back({last});
    }
    const auto whole = Ipv4Fragments(RtpDatagram(999, 400), {160});
    far.push_back({whole[0]});
    far.push_back({whole[1]});
    got = Reassemble(big, far, false);
    EXPECT_LE(big.held_bytes(), Ipv4Reassembly::kMaxHeldBytes);
    EXPECT_EQ(got.completed, 1);
    EXPECT_EQ(got.last, RtpDatagram(999, 400));
    ASSERT_FALSE(got.dropped.empty());
    EXPECT_EQ(got.dropped.front(), "1 no room for newer fragments");
    EXPECT_EQ(big.held_datagrams() + got.dropped.size(), 20u);
}
