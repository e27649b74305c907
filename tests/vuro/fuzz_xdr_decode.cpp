// Fuzz target: arbitrary bytes decoded as a record with every member form,
// once from a memory stream and once as record-marked input of the TCP
// stream (header, then record, until the input runs out). Every outcome
// must be a VURO error or success, with the record freeable afterwards.
#include <cstddef>
#include <cstdint>

#include "vuro/vuro_client.h"
#include "vuro/vuro_memory_stream.h"
#include "vuro_test_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    {
        t_test_rec rec{};
        VURO_Memory_Stream s(data, data + size, nullptr, nullptr);
        s.set_mode(XDR_Stream::DECODE);
        try {
            XDR_t_test_rec(&s, &rec);
        } catch (const VURO_Error&) {
        }
        XDR_Free<XDR_t_test_rec>(&rec);
    }
    {
        Script_Socket sock;
        sock.input.assign(data, data + size);
        sock.chunk = size % 7 + 1;
        VURO_TCP_Stream s(&sock);
        s.set_max_record_size(1 << 16);
        s.set_mode(XDR_Stream::DECODE);
        for (int k = 0; k < 8 && s.usable(); ++k) {
            t_test_rec rec{};
            try {
                s.skip_record();
                vuro_header h;
                XDR_vuro_header(&s, &h);
                XDR_t_test_rec(&s, &rec);
            } catch (const VURO_Error&) {
            }
            XDR_Free<XDR_t_test_rec>(&rec);
        }
    }
    return 0;
}
