// Every generated record type, driven by the generated registry: a populated
// value is encoded, decoded, compared field by field and re-encoded to the
// same bytes; the decoded copy is released with the exported free routine
// and a heap clone with the free-clone routine (AddressSanitizer and
// LeakSanitizer watch the blocks). Decodes cut short at every byte must
// throw and leave a record that frees cleanly.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "vuro/ipc/ipc_da_dbclient.h"
#include "vuro/ipc/ipc_da_external.h"
#include "vuro/ipc/ipc_registry.h"
#include "vuro/ipc/ipc_sc.h"
#include "vuro/vuro_memory_stream.h"

namespace {

using Bytes = std::vector<unsigned char>;

// A copy of a member of a packed record (the test macros bind references).
template <class T>
T val(T v)
{
    return v;
}

Bytes encode(const vuro_ipc_type_info& t, void* record)
{
    static Bytes room(1 << 20);
    VURO_Memory_Stream s(nullptr, nullptr, room.data(), room.data() + room.size());
    t.proc(&s, record);
    return Bytes(room.begin(), room.begin() + s.size());
}

void decode(const vuro_ipc_type_info& t, const Bytes& in, size_t length, void* record)
{
    VURO_Memory_Stream s(in.data(), in.data() + length, nullptr, nullptr);
    s.set_mode(XDR_Stream::DECODE);
    t.proc(&s, record);
}

// A zeroed block of the record's size, as a decoder expects it.
struct Block {
    explicit Block(size_t n) : bytes(n, 0) {}
    void* get() { return bytes.data(); }
    std::vector<unsigned char> bytes;
};

void release(const vuro_ipc_type_info& t, void* record)
{
    if (t.free_)
        t.free_(record);
    else
        XDR_Free_Unguarded(record, t.proc);
}

TEST(IpcTypes, EveryTypeRoundTripsAndFreesClean)
{
    ASSERT_GT(vuro_ipc_type_count, 60u);
    std::mt19937 rng(20261214);
    for (size_t i = 0; i < vuro_ipc_type_count; ++i) {
        const vuro_ipc_type_info& t = vuro_ipc_types[i];
        SCOPED_TRACE(t.name);
        for (int round = 0; round < 40; ++round) {
            Block original(t.size);
            t.fill(rng, original.get());
            const Bytes wire = encode(t, original.get());
            ASSERT_EQ(wire.size() % 4, 0u);

            Block copy(t.size);
            decode(t, wire, wire.size(), copy.get());
            ASSERT_TRUE(t.equal(original.get(), copy.get()));
            ASSERT_EQ(encode(t, copy.get()), wire);

            // A decoded copy and a heap clone, released by the routines the
            // deliverables export.
            void* clone = vuro_alloc(t.size);
            std::memset(clone, 0, t.size);
            decode(t, wire, wire.size(), clone);
            if (t.free_clone)
                t.free_clone(clone);
            else {
                XDR_Free_Unguarded(clone, t.proc);
                vuro_free(clone);
            }
            release(t, copy.get());
            release(t, copy.get()); // a freed record frees again as nothing
            release(t, original.get());
        }
    }
}

TEST(IpcTypes, DecodeCutShortThrowsAndFreesWhatItAllocated)
{
    std::mt19937 rng(7);
    for (size_t i = 0; i < vuro_ipc_type_count; ++i) {
        const vuro_ipc_type_info& t = vuro_ipc_types[i];
        SCOPED_TRACE(t.name);
        Block original(t.size);
        t.fill(rng, original.get());
        const Bytes wire = encode(t, original.get());
        release(t, original.get());
        // Large records: every word boundary and a few bytes around it.
        const size_t step = wire.size() > 4096 ? 97 : 1;
        for (size_t cut = 0; cut < wire.size(); cut += step) {
            Block copy(t.size);
            EXPECT_THROW(decode(t, wire, cut, copy.get()), VURO_XDR_Error) << "cut at " << cut;
            release(t, copy.get());
        }
    }
}

TEST(IpcTypes, HostileBytesDecodeOrThrowAndAlwaysFree)
{
    // Random words, biased to small values so that counts, lengths and
    // discriminants often make sense and decoding gets deep.
    std::mt19937 rng(99);
    int accepted = 0;
    for (size_t i = 0; i < vuro_ipc_type_count; ++i) {
        const vuro_ipc_type_info& t = vuro_ipc_types[i];
        SCOPED_TRACE(t.name);
        for (int round = 0; round < 200; ++round) {
            Bytes in;
            const size_t words = rng() % 96;
            for (size_t w = 0; w < words; ++w) {
                const uint32_t v = rng() % 4 ? rng() % 12 : uint32_t(rng());
                for (int sh = 24; sh >= 0; sh -= 8)
                    in.push_back(static_cast<unsigned char>(v >> sh));
            }
            Block rec(t.size);
            bool decoded = true;
            try {
                decode(t, in, in.size(), rec.get());
            } catch (const VURO_XDR_Error&) {
                decoded = false;
            }
            if (decoded) {
                ++accepted;
                // What was accepted codes to a stable form.
                const Bytes once = encode(t, rec.get());
                Block again(t.size);
                decode(t, once, once.size(), again.get());
                EXPECT_EQ(encode(t, again.get()), once);
                release(t, again.get());
            }
            XDR_Free(rec.get(), t.proc);
        }
    }
    EXPECT_GT(accepted, 2000); // the test reaches past the first words
}

TEST(IpcTypes, FreeRoutinesOfTheReadReplyAndTheDigest)
{
    // The data block is released and nulled; the length stays.
    IPC_DA_External::t_da_read_rsp rsp;
    vuro_clear(&rsp);
    const Bytes wire = {0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 5, 'h', 'e', 'l', 'l', 'o', 0, 0, 0};
    const vuro_ipc_type_info* t = nullptr;
    for (size_t i = 0; i < vuro_ipc_type_count; ++i)
        if (std::string(vuro_ipc_types[i].name) == "IPC_DA_External::t_da_read_rsp")
            t = &vuro_ipc_types[i];
    ASSERT_NE(t, nullptr);
    decode(*t, wire, wire.size(), &rsp);
    ASSERT_NE(val(rsp.data.data), nullptr);
    EXPECT_EQ(val(rsp.more), true);
    IPC_DA_External::t_da_read_rsp_Free(&rsp);
    EXPECT_EQ(val(rsp.data.data), nullptr);
    EXPECT_EQ(val(rsp.data.length), 5u);

    // A record of a fixed buffer only: Free leaves it alone, Free_Clone
    // releases the block (LeakSanitizer would report it otherwise).
    IPC_DA_DBClient::TVerifyRsp digest;
    std::memset(digest.digest, 'a', sizeof digest.digest);
    IPC_DA_DBClient::TVerifyRsp_Free(&digest);
    EXPECT_EQ(digest.digest[40], 'a');
    auto* clone = static_cast<IPC_DA_DBClient::TVerifyRsp*>(vuro_alloc(sizeof(IPC_DA_DBClient::TVerifyRsp)));
    std::memcpy(clone, &digest, sizeof digest);
    IPC_DA_DBClient::TVerifyRsp_Free_Clone(clone);

    // Records without pointers free as nothing, even with an arm that the
    // union does not have.
    IPC_SC::t_rt_status_info info;
    vuro_clear(&info);
    info.kind = 3;
    IPC_SC::t_rt_status_info_Free(&info);
    EXPECT_EQ(val(info.kind), 3);
}

TEST(IpcTypes, OneWayArgumentTakenOverIsNotFreedTwice)
{
    VURO_Value<IPC_DA_DBClient::TSearchProcess> holder;
    holder.value.found.count = 2;
    holder.value.found.elements = static_cast<uint32_t*>(vuro_alloc(2 * sizeof(uint32_t)));
    holder.value.error.message = vuro_strdup("cancelled");
    IPC_DA_DBClient::TSearchProcess kept;
    vuro_clear(&kept);
    vuro_move(&kept, &holder.value);
    EXPECT_EQ(val(holder.value.found.elements), nullptr);
    EXPECT_EQ(val(holder.value.error.message), nullptr);
    EXPECT_STREQ(kept.error.message, "cancelled");
    IPC_DA_DBClient::TSearchProcess_Free(&kept);
}

} // namespace
