// The generated records against libtirpc: every type that ipc_oracle.x
// describes (written from the message tables, not from our descriptions) is
// filled at random, encoded by the generated routine, decoded by libtirpc
// to the last byte and encoded again by libtirpc to the same bytes; then
// the other way, libtirpc's bytes decode in ours and encode back unchanged.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "ipc_oracle.h"
#include "vuro/ipc/ipc_registry.h"
#include "vuro/vuro_memory_stream.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Pairs a registry name with the libtirpc routine and the size of the struct that routine fills.
// The two sides lay out the same record differently in memory, so they never exchange records,
// only encoded bytes.
struct Oracle {
    const char* name;
    // The generic routine type drops the record's own pointer type, which lets rows for different
    // types share one table. From then on the compiler no longer checks that routine and record
    // belong together.
    xdrproc_t proc;
    size_t size;
};

// Routine and size come from one token, so a row cannot pair the routine of one type with the size
// of another: O("t_pid", o_pid) becomes the name, xdr_o_pid and sizeof(o_pid).
#define O(ours, theirs)                                                 \
    {                                                                   \
        ours, reinterpret_cast<xdrproc_t>(xdr_##theirs), sizeof(theirs) \
    }

// The test walks this table and not the registry, so a registry type without a row here is not
// compared. Names with the same wire form may share a libtirpc type, as TID and TID_inited share
// o_TID.
const Oracle oracles[] = {
    O("t_ip_address", o_ip_address),
    O("t_ip_endpoint", o_ip_endpoint),
    O("t_pid", o_pid),
    O("t_ethernet_address", o_ethernet_address),
    O("t_tcp_cookie", o_tcp_cookie),
    O("TID", o_TID),
    O("TID_inited", o_TID),
    O("QVUID", o_QVUID),
    O("TInterBoxControlCode", o_TInterBoxControlCode),
    O("t_log_info", o_log_info),
    O("t_dbg_logging", o_dbg_logging),
    O("t_file_info", o_file_info),
    O("IpDefaults", o_IpDefaults),
    O("DB_ID", o_DB_ID),
    O("DB_ID_List", o_DB_ID_List),
    O("TStamp", o_TStamp),
    O("TGCallID", o_TGCallID),
    O("TDAError", o_TDAError),
    O("t_da_record_id", o_da_record_id),
    O("t_da_user_descr", o_da_user_descr),
    O("t_da_callrec_descr", o_da_callrec_descr),
    O("t_da_record_descr", o_da_record_descr),
    O("IPC_DA_External::t_da_login", o_da_login),
    O("IPC_DA_External::t_da_login_rsp", o_da_login_rsp),
    O("IPC_DA_External::t_da_read_rsp", o_da_read_rsp),
    O("IPC_DA_External::t_da_get_rsp", o_da_get_rsp),
    O("IPC_DA_External::t_da_error_message", o_da_error_message),
    O("IPC_DA_External::t_time_zone_info_req", o_time_zone_info_req),
    O("IPC_DA_External::t_time_zone_info", o_time_zone_info),
    O("IPC_DA_External::t_da_status", o_da_status),
    O("IPC_DA_DBServer::TInitialize", o_TInitialize),
    O("IPC_DA_DBServer::TInitializeResult", o_TInitializeResult),
    O("IPC_DA_DBServer::TSQLExecute", o_TSQLExecute),
    O("IPC_DA_DBServer::TDelete", o_TDelete),
    O("IPC_DA_DBServer::TDownload", o_TDownload),
    O("IPC_DA_DBServer::TStatus", o_TStatus),
    O("IPC_DA_DBServer::TCancelOperation", o_TCancelOperation),
    O("IPC_DA_DBServer::TSearchString", o_TSearchString),
    O("IPC_DA_DBServer::TSearchCriteria", o_TSearchCriteria),
    O("IPC_DA_DBServer::TSearchText", o_TSearchText),
    O("IPC_DA_DBServer::t_status_item", o_status_item),
    O("IPC_DA_DBServer::t_status", o_db_status),
    O("IPC_DA_DBClient::TVerifyReq", o_TVerifyReq),
    O("IPC_DA_DBClient::TVerifyRsp", o_TVerifyRsp),
    O("IPC_DA_DBClient::TColumnValue", o_TColumnValue),
    O("IPC_DA_DBClient::TSelectRow", o_TSelectRow),
    O("IPC_DA_DBClient::TSelectResult", o_TSelectResult),
    O("IPC_DA_DBClient::TDeleteComplete", o_TDeleteComplete),
    O("IPC_DA_DBClient::TDownloadProcess", o_TDownloadProcess),
    O("IPC_DA_DBClient::TSearchProcess", o_TSearchProcess),
    O("IPC_DA_Status::t_status", o_st_status),
    O("IPC_DA_Status::t_get_status_ex", o_st_status),
    O("IPC_DA_Status::t_get_req", o_get_req),
    O("IPC_DA_Status::t_get_res", o_get_res),
    O("IPC_SC::t_app_reg_info", o_app_reg_info),
    O("IPC_SC::t_app_reg_list", o_app_reg_list),
    O("IPC_SC::t_app_status_list", o_app_status_list),
    O("IPC_SC::t_app_status_info", o_app_status_info),
    O("IPC_SC::t_app_reg_ver_info", o_app_reg_ver_info),
    O("IPC_SC::t_app_req_list", o_app_req_list),
    O("IPC_SC::t_app_ver_list", o_app_ver_list),
    O("IPC_SC::t_shell_command_request", o_shell_command_request),
    O("IPC_SC::t_qv_srv_address_list", o_qv_srv_address_list),
    O("IPC_SC::t_app_service_list", o_app_service_list),
    O("IPC_SC::t_rt_patch_update", o_rt_patch_update),
    O("IPC_SC::t_rt_fwupdate_info", o_rt_fwupdate_info),
    O("IPC_SC::t_rt_status_info", o_rt_status_info),
    O("IPC_SC::t_postal_data", o_postal_data),
    O("IPC_SC::t_postal_packet", o_postal_packet),
    O("t_msg_global_request", o_msg_global_request),
    O("t_msg_channel_open", o_msg_channel_open),
    O("t_msg_channel_open_confirm", o_msg_channel_open_confirm),
    O("t_msg_channel_open_failure", o_msg_channel_open_failure),
    O("t_msg_channel_windows_adjust", o_msg_channel_windows_adjust),
    O("t_msg_channel_data", o_msg_channel_data),
    O("t_msg_channel_eof", o_msg_channel_eof),
    O("t_msg_channel_close", o_msg_channel_close),
};

#undef O

// The name must match the registry entry exactly, scope prefix included. The result points into
// the registry table itself and is not to be freed; an unknown name gives nullptr, which the test
// asserts against.
const vuro_ipc_type_info* ours(const char* name)
{
    for (size_t i = 0; i < vuro_ipc_type_count; ++i)
        if (std::strcmp(vuro_ipc_types[i].name, name) == 0)
            return &vuro_ipc_types[i];
    return nullptr;
}

Bytes encode_ours(const vuro_ipc_type_info& t, void* record)
{
    // Shared by all calls to avoid allocating a megabyte each round; the result is a copy, so the
    // next call cannot change it.
    static Bytes room(1 << 20);
    // The first pointer pair is the range to read and the second the range to write, so an
    // encoding stream has no input.
    VURO_Memory_Stream s(nullptr, nullptr, room.data(), room.data() + room.size());
    t.proc(&s, record);
    return Bytes(room.begin(), room.begin() + s.size());
}

// Decodes with libtirpc, which must take exactly all bytes, and encodes
// again; an empty result when libtirpc refuses.
bool through_libtirpc(const Oracle& o, const Bytes& in, Bytes* out)
{
    // Must be zeroed: an XDR decoder allocates where it finds a null pointer but writes through
    // one that is already set.
    std::vector<char> obj(o.size, 0);
    XDR x;
    xdrmem_create(&x, reinterpret_cast<char*>(const_cast<unsigned char*>(in.data())), u_int(in.size()), XDR_DECODE);
    // The position check turns leftover bytes into a refusal. Without it a record with an extra
    // field at its end would still count as decoded.
    const bool decoded = o.proc(&x, obj.data(), 0) && xdr_getpos(&x) == in.size();
    xdr_destroy(&x);
    bool ok = false;
    if (decoded) {
        // The 64 spare bytes let an encoding that is somewhat too long succeed, so that the
        // caller's comparison shows the difference instead of a bare failure.
        out->assign(in.size() + 64, 0);
        xdrmem_create(&x, reinterpret_cast<char*>(out->data()), u_int(out->size()), XDR_ENCODE);
        ok = o.proc(&x, obj.data(), 0);
        // The position after encoding is the true length; this cuts off the unused spare room.
        out->resize(xdr_getpos(&x));
        xdr_destroy(&x);
    }
    // Runs after a refused decode too, since fields decoded before the refusal may own blocks. It
    // frees only what the record points to; the record's own memory belongs to the vector.
    xdr_free(o.proc, obj.data());
    return ok;
}

TEST(IpcOracle, LibtirpcReadsAndWritesTheSameBytes)
{
    // A fixed seed starts each run from the same generator state, so a failing round can be
    // repeated.
    std::mt19937 rng(4506);
    for (const Oracle& o : oracles) {
        SCOPED_TRACE(o.name);
        const vuro_ipc_type_info* t = ours(o.name);
        ASSERT_NE(t, nullptr);
        for (int round = 0; round < 60; ++round) {
            std::vector<unsigned char> rec(t->size, 0);
            t->fill(rng, rec.data());
            const Bytes mine = encode_ours(*t, rec.data());
            // Released before the assertions below, because a failing ASSERT leaves the function
            // at once and would leak the record's blocks.
            XDR_Free_Unguarded(rec.data(), t->proc);

            Bytes theirs;
            ASSERT_TRUE(through_libtirpc(o, mine, &theirs)) << "libtirpc refused " << mine.size() << " bytes";
            ASSERT_EQ(theirs, mine);

            // And back: libtirpc's bytes decode in ours to a record that
            // encodes to the same bytes.
            std::vector<unsigned char> back(t->size, 0);
            VURO_Memory_Stream s(theirs.data(), theirs.data() + theirs.size(), nullptr, nullptr);
            s.set_mode(XDR_Stream::DECODE);
            t->proc(&s, back.data());
            // Nothing may be left to read, so our decoder must use up libtirpc's bytes as exactly
            // as libtirpc used ours.
            EXPECT_EQ(s.decode_limit(), 0u);
            EXPECT_EQ(encode_ours(*t, back.data()), mine);
            XDR_Free_Unguarded(back.data(), t->proc);
        }
    }
}

} // namespace
