// libtirpc's encoding of the tunnel message records (rpcgen from
// tests/vuro/ipc_oracle.x), kept apart from the generated headers, whose
// names clash with the RPC headers.
#pragma once

#include <cstdint>
#include <vector>

namespace tirpc {

using Bytes = std::vector<unsigned char>;

Bytes global_request(int type, const char* hop);
Bytes channel_open(uint32_t sender, uint32_t window, uint16_t max_packet, const char* addressee);
Bytes channel_open_confirm(uint32_t recipient, uint32_t sender, uint32_t window, uint16_t max_packet);
Bytes channel_open_failure(uint32_t recipient, int reason, const char* description);
Bytes channel_windows_adjust(uint32_t recipient, uint32_t bytes);
// data, eof and close: one recipient channel each.
Bytes channel_data(uint32_t recipient);
Bytes channel_eof(uint32_t recipient);
Bytes channel_close(uint32_t recipient);

} // namespace tirpc
