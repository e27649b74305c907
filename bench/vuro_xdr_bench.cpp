// XDR encode and decode of record-sized messages: our routines over the
// memory stream against rpcgen's routines over libtirpc's xdrmem, on the
// same values and the same bytes. Two shapes: a "fields" message (a few
// hundred members, strings and array elements, ~4 kB on the wire) and a
// "block" message (a 100000-byte data block, as a record download reads).
#include <benchmark/benchmark.h>

#include <string>

#include "vuro/vuro_memory_stream.h"
#include "vuro_oracle.h"
#include "vuro_test_support.h"

namespace {

// One set of values seen through two struct layouts: ours and theirs both point into str, data,
// small and names, so these must not change once the constructor is done. Only ours.items is owned
// memory, from calloc, and the destructor frees it. A copy would share that pointer, which is why
// a Message is passed by reference.
struct Message {
    t_test_rec ours{};
    oracle_rec theirs{};
    std::vector<oracle_item> items;
    std::vector<std::string> names;
    std::vector<char> data;
    std::vector<unsigned char> small;
    std::string str;

    Message(size_t data_bytes, size_t item_count, size_t small_count)
    {
        str.assign(200, 's');
        data.assign(data_bytes, 'd');
        small.assign(small_count, 7);
        names.reserve(item_count + 3);
        // All names are made before the first pointer to one is taken. A short string keeps its
        // text inside the string object, so growing the vector later would move the text and leave
        // those pointers dangling. The three extra names serve vec: with 16 items, these are names
        // 16 to 18.
        for (size_t k = 0; k < item_count + 3; ++k)
            names.push_back("item name " + std::to_string(k));
        // ours
        ours.str = str.data();
        std::strcpy(ours.fixed, "fixed");
        ours.data_len = uint32_t(data.size());
        ours.data = data.data();
        ours.small_len = uint32_t(small.size());
        ours.small = small.data();
        ours.items_len = uint32_t(item_count);
        ours.items = static_cast<t_test_item*>(std::calloc(item_count, sizeof(t_test_item)));
        for (size_t k = 0; k < item_count; ++k)
            ours.items[k] = {uint32_t(k), names[k].data()};
        for (int k = 0; k < 3; ++k)
            ours.vec[k] = {uint32_t(k), names[item_count + size_t(k)].data()};
        ours.choice.disc = 1;
        // theirs
        theirs.str = str.data();
        // The cast only satisfies the char* member; this record is encoded, which reads the text,
        // and is never passed to xdr_free.
        theirs.fixed = const_cast<char*>("fixed");
        theirs.data.data_len = u_int(data.size());
        theirs.data.data_val = data.data();
        theirs.small.small_len = u_int(small.size());
        theirs.small.small_val = small.data();
        for (size_t k = 0; k < item_count; ++k)
            items.push_back({u_int(k), names[k].data()});
        theirs.items.items_len = u_int(items.size());
        // Taken after the last push_back, which could have moved the array.
        theirs.items.items_val = items.data();
        for (int k = 0; k < 3; ++k)
            theirs.vec[k] = {u_int(k), names[item_count + size_t(k)].data()};
        theirs.choice.disc = 1;
    }
    ~Message() { std::free(ours.items); }
};

Message& fields()
{
    // Built on the first call and then shared by the four benchmarks of this shape, so both
    // libraries work on the same values.
    static Message m(0, 16, 600);
    return m;
}
Message& block()
{
    static Message m(100000, 2, 0);
    return m;
}

void encode_ours(benchmark::State& state, Message& m)
{
    // 262144 bytes, enough for the block message with its 100000 bytes of data.
    std::vector<unsigned char> buf(1 << 18);
    size_t n = 0;
    for (auto _ : state) {
        // A new stream per pass starts again at the beginning of the buffer. The first two
        // pointers, the input range, stay null when encoding.
        VURO_Memory_Stream s(nullptr, nullptr, buf.data(), buf.data() + buf.size());
        XDR_t_test_rec(&s, &m.ours);
        n = size_t(s.size());
        benchmark::DoNotOptimize(buf.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations() * n));
}

void encode_tirpc(benchmark::State& state, Message& m)
{
    std::vector<char> buf(1 << 18);
    size_t n = 0;
    for (auto _ : state) {
        XDR x;
        xdrmem_create(&x, buf.data(), u_int(buf.size()), XDR_ENCODE);
        xdr_oracle_rec(&x, &m.theirs);
        n = xdr_getpos(&x);
        benchmark::DoNotOptimize(buf.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations() * n));
}

// Both decoders read bytes produced by the libtirpc encoder, so they get identical input. The
// buffer is cut to the encoded length, which also serves as the byte count for the throughput.
std::vector<char> wire_of(Message& m)
{
    std::vector<char> buf(1 << 18);
    XDR x;
    xdrmem_create(&x, buf.data(), u_int(buf.size()), XDR_ENCODE);
    xdr_oracle_rec(&x, &m.theirs);
    buf.resize(xdr_getpos(&x));
    return buf;
}

void decode_ours(benchmark::State& state, Message& m)
{
    const std::vector<char> wire = wire_of(m);
    for (auto _ : state) {
        t_test_rec r{};
        VURO_Memory_Stream s(wire.data(), wire.data() + wire.size(), nullptr, nullptr);
        // The mode has to be chosen here; encode_ours relies on the one a new stream starts with.
        s.set_mode(XDR_Stream::DECODE);
        XDR_t_test_rec(&s, &r);
        // Decoding allocates the strings and arrays of r. Releasing them in the loop keeps memory
        // from growing with each pass and makes the release part of the time, as in decode_tirpc.
        XDR_Free<XDR_t_test_rec>(&r);
    }
    state.SetBytesProcessed(int64_t(state.iterations() * wire.size()));
}

void decode_tirpc(benchmark::State& state, Message& m)
{
    std::vector<char> wire = wire_of(m);
    for (auto _ : state) {
        // Must be zeroed: the libtirpc routines allocate where a pointer is null, but decode into
        // whatever a non-null one points to.
        oracle_rec r{};
        XDR x;
        xdrmem_create(&x, wire.data(), u_int(wire.size()), XDR_DECODE);
        xdr_oracle_rec(&x, &r);
        xdr_free(reinterpret_cast<xdrproc_t>(xdr_oracle_rec), reinterpret_cast<char*>(&r));
    }
    state.SetBytesProcessed(int64_t(state.iterations() * wire.size()));
}

// The second argument names the case in the report; fields() is evaluated before the timed loop is
// entered, so building the message is not measured.
BENCHMARK_CAPTURE(encode_ours, fields, fields());
BENCHMARK_CAPTURE(encode_tirpc, fields, fields());
BENCHMARK_CAPTURE(decode_ours, fields, fields());
BENCHMARK_CAPTURE(decode_tirpc, fields, fields());
BENCHMARK_CAPTURE(encode_ours, block, block());
BENCHMARK_CAPTURE(encode_tirpc, block, block());
BENCHMARK_CAPTURE(decode_ours, block, block());
BENCHMARK_CAPTURE(decode_tirpc, block, block());

} // namespace
