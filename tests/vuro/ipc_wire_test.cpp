// The wire forms of the generated records against byte strings written out
// by hand, the limits that refuse a record, and the stubs: identifiers and
// hashes of every member, the module tables, and calls that travel from a
// client stub through a module table to a servant and back.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "support/debug_capture.h"
#include "support/thrown_text.h"
#include "support/runtime_suite.h"
#include "vuro/ipc/ipc_da_dbclient.h"
#include "vuro/ipc/ipc_da_dbserver.h"
#include "vuro/ipc/ipc_da_external.h"
#include "vuro/ipc/ipc_da_status.h"
#include "vuro/ipc/ipc_sc.h"
#include "vuro/vuro_memory_stream.h"
#include "vuro_test_support.h"

namespace {

using Bytes = std::vector<unsigned char>;

// A copy of a member of a packed record (the test macros bind references).
template <class T>
T val(T v)
{
    return v;
}

// The log lines of the coding routines need the runtime's log groups.
using IpcWire = Runtime_Suite;
using IpcStubs = Runtime_Suite;

// The traits select the coding routine from the record's type at compile time, so no registry
// lookup is needed.
template <class T>
Bytes encode(T* record)
{
    // Being static in a template, there is one such buffer for each record type used.
    static Bytes room(1 << 20);
    VURO_Memory_Stream s(nullptr, nullptr, room.data(), room.data() + room.size());
    vuro_record_traits<T>::proc(&s, record);
    return Bytes(room.begin(), room.begin() + s.size());
}

// Does not check that the input was used up. A record that owns pointers has to be cleared
// beforehand and released by the caller afterwards, also when the decode throws.
template <class T>
void decode(const Bytes& in, T* record)
{
    VURO_Memory_Stream s(in.data(), in.data() + in.size(), nullptr, nullptr);
    s.set_mode(XDR_Stream::DECODE);
    vuro_record_traits<T>::proc(&s, record);
}

// Lets a test name the exact refusal it expects, such as invalid_size, instead of accepting any
// exception.
std::string error_of(const std::function<void()>& f)
{
    return thrown_text<VURO_Error>(f, "");
}

// The left side is taken by value and extended, so operands stay unchanged and chains such as
// words + text_bytes + words spell out a message in wire order.
Bytes operator+(Bytes a, const Bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Builds a counted text as XDR sends it: a length word, the characters, then zeros up to a full
// word. The length word does not count the padding.
Bytes text_bytes(const std::string& s)
{
    Bytes b = words({uint32_t(s.size())});
    b.insert(b.end(), s.begin(), s.end());
    // Rounds up to a multiple of four: "ab" gives 4 + 2 = 6 bytes, and 9 / 4 * 4 makes 8. "<r/>"
    // is already at 8 and stays there.
    b.resize((b.size() + 3) / 4 * 4, 0);
    return b;
}

// ---------------------------------------------------------------- records

TEST_F(IpcWire, IpAddressForms)
{
    t_ip_address a;
    a.set_v4(0xC0A8010A); // 192.168.1.10
    // The address is a union on the wire: the version word comes first and decides what follows.
    EXPECT_EQ(encode(&a), words({4, 0xC0A8010A}));

    // A fresh address has version 0, an arm without content, so the version word is all that
    // travels.
    t_ip_address unset;
    EXPECT_EQ(encode(&unset), words({0}));

    t_ip_address v6;
    v6.version = 6;
    for (int i = 0; i < 16; ++i)
        v6.ip6[i] = uint8_t(0xF0 + i);
    // The sixteen bytes follow the version without a length word, because their number is fixed,
    // and need no padding. The total is 20 bytes.
    Bytes expect6 = words({6});
    for (int i = 0; i < 16; ++i)
        expect6.push_back(uint8_t(0xF0 + i));
    EXPECT_EQ(encode(&v6), expect6);
    t_ip_address back;
    decode(expect6, &back);
    EXPECT_EQ(back, v6);

    // Has to exist before the refused calls so that it sees the lines they log.
    Debug_Capture log;
    t_ip_address v5;
    v5.version = 5;
    EXPECT_EQ(error_of([&] { encode(&v5); }), "invalid_union");
    // Version 5 must be refused in both directions: a bad record may not go out and a bad message
    // may not come in.
    EXPECT_EQ(error_of([&] { decode(words({5, 1, 2, 3, 4}), &back); }), "invalid_union");
    EXPECT_TRUE(log.contains("throw_invalid_union(t_ip_address, 5)")) << log.text();

    t_ip_endpoint ep(t_ip_address::v4(0x7F000001), 7100);
    // The port takes two bytes in memory but a full word on the wire, after the address union.
    EXPECT_EQ(encode(&ep), words({4, 0x7F000001, 7100}));

    t_ethernet_address mac = {{1, 2, 3, 4, 5, 6}};
    // Fixed opaque bytes carry no length word, but the six bytes are still padded with zeros to
    // two full words.
    EXPECT_EQ(encode(&mac), (Bytes{1, 2, 3, 4, 5, 6, 0, 0}));
}

TEST_F(IpcWire, RegistrationListIsOneStatusAndSeventyOneEntriesOfEightWords)
{
    IPC_SC::t_app_reg_list list;
    vuro_clear(&list);
    list.status = 9;
    for (int i = 0; i < 71; ++i) {
        IPC_SC::t_app_reg_info& e = list.entries[i];
        e.type = t_app_type(i);
        // Port, MAC and pid all depend on the index, so an entry that lands in the wrong place
        // cannot pass for its neighbour.
        e.address.endpoint = t_ip_endpoint(t_ip_address::v4(0x0A000001), uint16_t(7100 + i));
        for (int b = 0; b < 6; ++b)
            e.address.mac.mac[b] = uint8_t(i + b);
        e.state = 3;
        e.process.pid = 1000 + i;
    }
    Bytes wire = encode(&list);
    // An entry is type, address version, address, port, two words of MAC, state and pid, which is
    // 8 words. With the status in front the list takes 1 + 71 * 8 = 569 words.
    ASSERT_EQ(wire.size(), 569u * 4);
    // Entry 52 has port 7100 + 52 = 7152, pid 1000 + 52 = 1052 and a MAC starting at 52.
    const Bytes entry52 = words({52, 4, 0x0A000001, 7152}) + Bytes{52, 53, 54, 55, 56, 57, 0, 0} +
        words({3, 1052});
    // Skips the status word and 52 entries of 32 bytes: bytes 1668 up to 1700. Such offsets hold
    // only while every earlier entry has an IPv4 address.
    EXPECT_EQ(Bytes(wire.begin() + 4 + 52 * 32, wire.begin() + 4 + 53 * 32), entry52);

    IPC_SC::t_app_reg_list back;
    vuro_clear(&back);
    decode(wire, &back);
    EXPECT_EQ(back.entries[52].address.endpoint, list.entries[52].address.endpoint);
    EXPECT_EQ(val(back.entries[70].process.pid), 1070);

    list.entries[5].address.endpoint = t_ip_endpoint();
    // The unset address sends its version word but no address, so the total drops from 569 to 568
    // words.
    EXPECT_EQ(encode(&list).size(), 568u * 4); // that entry takes 7 words

    IPC_SC::t_app_status_list states;
    vuro_clear(&states);
    EXPECT_EQ(encode(&states).size(), 72u * 4);
}

TEST_F(IpcWire, LimitsRefuseOverlongMembers)
{
    // Shell command: at most 257 characters.
    IPC_SC::t_shell_command_request cmd;
    std::string text(257, 'x');
    // The record only borrows the string's storage, so it must not be released with the record's
    // free routine.
    cmd.command = text.data();
    // Exactly at the limit: a length word plus 257 characters padded to 260.
    EXPECT_EQ(encode(&cmd).size(), 4u + 260);
    text.push_back('x');
    // Fetched again because push_back may have moved the string to a new block, leaving the old
    // pointer invalid.
    cmd.command = text.data();
    EXPECT_EQ(error_of([&] { encode(&cmd); }), "invalid_size");

    // Login account: at most 32 characters, refused when it is encoded.
    IPC_DA_External::t_da_login login;
    // One character over the limit, so the refusal marks the exact boundary.
    std::string account(33, 'a');
    login.account = account.data();
    login.version = nullptr;
    EXPECT_EQ(error_of([&] { encode(&login); }), "invalid_size");

    // A read reply of 100001 bytes is refused on decode.
    IPC_DA_External::t_da_read_rsp rsp;
    // The decode below is expected to throw and the record is freed afterwards, so its pointer has
    // to be null from the start.
    vuro_clear(&rsp);
    // All 100001 bytes are present, padded to 100004. The refusal therefore comes from the
    // announced length and not from input that ends early.
    Bytes big = words({0, 0, 100001}) + Bytes(100004, 0);
    EXPECT_EQ(error_of([&] { decode(big, &rsp); }), "invalid_size");
    IPC_DA_External::t_da_read_rsp_Free(&rsp);

    // Select results go out in messages of at most 32 rows.
    IPC_DA_DBClient::TSelectResult sel;
    vuro_clear(&sel);
    std::vector<IPC_DA_DBClient::TSelectRow> rows(33);
    // Zeroed rows are empty, so the count of rows is the only thing that can be refused.
    std::memset(static_cast<void*>(rows.data()), 0, rows.size() * sizeof rows[0]);
    // The rows stay owned by the vector; the free routine must not be called on this record.
    sel.rows.elements = rows.data();
    sel.rows.count = 33;
    EXPECT_EQ(error_of([&] { encode(&sel); }), "invalid_size");
    sel.rows.count = 32;
    // Each empty row takes one word, so 32 rows add 128 bytes. The other terms cover the fields
    // around them, for 152 bytes in all.
    EXPECT_EQ(encode(&sel).size(), 4u + 4 + 32 * 4 + 4 + 12);

    // A digest of more than 40 characters is refused on decode.
    IPC_DA_DBClient::TVerifyRsp rsp_digest;
    // The count is 41 where 40 is the most allowed; the same record then accepts 40, which shows
    // that the limit itself is still valid.
    EXPECT_EQ(error_of([&] { decode(text_bytes(std::string(41, 'f')), &rsp_digest); }), "invalid_size");
    decode(text_bytes(std::string(40, 'f')), &rsp_digest);
    // The record holds 41 bytes, so a full digest leaves one for the terminator that this
    // comparison relies on.
    EXPECT_EQ(std::string(rsp_digest.digest), std::string(40, 'f'));

    // A union arm that does not exist.
    IPC_SC::t_rt_status_info info;
    vuro_clear(&info);
    info.kind = 3;
    Debug_Capture log;
    EXPECT_EQ(error_of([&] { encode(&info); }), "invalid_union");
    EXPECT_TRUE(log.contains("throw_invalid_union(t_rt_status_info, 3)")) << log.text();
    info.kind = 2;
    info.patch.kind = 2;
    info.patch.flag2 = true;
    // The outer arm, the inner arm and the flag take a word each; a bool travels as a whole word
    // with value 1.
    EXPECT_EQ(encode(&info), words({2, 2, 1}));
}

TEST_F(IpcWire, DataArchiveRecords)
{
    // A full error buffer travels as its first 255 characters.
    IPC_DA_External::t_da_error_message msg;
    // Fills the buffer to its last byte, leaving no terminator, so the encoder has to find the end
    // by the buffer's size.
    std::memset(msg.text, 'e', sizeof msg.text);
    EXPECT_EQ(encode(&msg), text_bytes(std::string(255, 'e')));

    // Every byte of a download chunk takes a word.
    IPC_DA_DBClient::TDownloadProcess chunk;
    vuro_clear(&chunk);
    // A zero in the middle shows that the bytes are counted and not treated as text. The record
    // borrows this array and is not freed.
    uint8_t data[3] = {0xAB, 0x00, 0xFF};
    chunk.id = 9;
    chunk.record = 0xFFFFFFFF;
    chunk.data.count = 3;
    chunk.data.elements = data;
    chunk.error.code = 5;
    // Id and record come first, then the count, one word for each byte and the error: its code 5
    // and two empty texts as zero lengths.
    EXPECT_EQ(encode(&chunk), words({9, 0xFFFFFFFF, 3, 0xAB, 0, 0xFF, 5, 0, 0}));

    // clientIp is the address as a number, first octet most significant.
    IPC_DA_DBServer::TInitialize init{0x7F000001, 5001};
    // The port takes a word on the wire although the packed record gives it two bytes.
    EXPECT_EQ(encode(&init), words({0x7F000001, 5001}));

    // The record description: nested ids, a counted array of users, the
    // call id as a hyper, high word first.
    t_da_record_descr d;
    vuro_clear(&d);
    d.type = t_da_data_type(2);
    d.timestamp = 1700000000;
    // The -1 travels as the two's complement word 0xFFFFFFFF.
    d.from.user = DB_ID{7, -1};
    // Different halves reveal a swap: the high half must appear as word 1, followed by word 2.
    d.info.id.value = 0x0000000100000002;
    d.info.duration = 61;
    const Bytes from = words({7, 0xFFFFFFFF, 0, 0}) + words({0, 0, 0, 0}); // ids, four empty texts
    // After the type, the time and the eight words of the origin, the zero is the empty user
    // array. Then come the call id as 1 and 2 and the duration 61.
    EXPECT_EQ(encode(&d), words({2, 1700000000}) + from + words({0, 1, 2, 61, 0}));

    // The get reply starts with a word the archiver ignores.
    IPC_DA_External::t_da_get_rsp get;
    vuro_clear(&get);
    // In order: the reserved word, result 0, type 2, the time and the description; then the nested
    // read reply with result 0, the more flag and two bytes of data.
    Bytes wire = words({0xDEAD, 0, 2, 1700000000}) + text_bytes("<r/>") + words({0, 1}) + text_bytes("ab");
    decode(wire, &get);
    EXPECT_EQ(val(get.reserved), 0xDEADu);
    EXPECT_EQ(val(get.type), 2);
    // The description is a block of counted bytes, so the string is built with its length and not
    // by searching for a terminator.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(get.description.data), get.description.length), "<r/>");
    EXPECT_TRUE(get.first_block.more);
    EXPECT_EQ(val(get.first_block.data.length), 2u);
    // Equality with the input also proves that the reserved word is kept and sent back unchanged.
    EXPECT_EQ(encode(&get), wire);
    IPC_DA_External::t_da_get_rsp_Free(&get);
    // The free routine nulls the pointers, also those in the nested reply, so that a second
    // release finds nothing.
    EXPECT_EQ(val(get.description.data), nullptr);
    EXPECT_EQ(val(get.first_block.data.data), nullptr);
}

// Packing removes the gaps a compiler would insert and may leave members misaligned, which is why
// val() copies them before a test macro takes a reference.
TEST_F(IpcWire, LayoutIsBytePacked)
{
    EXPECT_EQ(sizeof(t_ip_address), 20u);
    // The 20 bytes of the address plus a two-byte port; with normal alignment this would grow to
    // 24.
    EXPECT_EQ(sizeof(t_ip_endpoint), 22u);
    EXPECT_EQ(sizeof(IPC_DA_DBServer::TInitialize), 6u);
    // Result 4, flag 1, length 4 and a pointer of 8 make 17, so the figure holds for 64-bit
    // pointers.
    EXPECT_EQ(sizeof(IPC_DA_External::t_da_read_rsp), 17u);
    // Type 4, endpoint 22, MAC 6, state 4 and pid 4 add up to 40 without gaps.
    EXPECT_EQ(sizeof(IPC_SC::t_app_reg_info), 40u);
    EXPECT_EQ(sizeof(IPC_SC::t_app_reg_list), 4u + 71 * 40);
    EXPECT_EQ(sizeof(IPC_DA_DBClient::TVerifyRsp), 41u);
    // The flag of one byte and two pointers of 8 come first: 1 + 8 + 8 = 17.
    EXPECT_EQ(offsetof(IPC_DA_Status::t_get_res, data), 17u);
    EXPECT_EQ(sizeof(IPC_DA_Status::t_get_res), 30u);
}

// ---------------------------------------------------------------- stubs

TEST_F(IpcStubs, MethodIdentifiersAndHashes)
{
    struct Row {
        vuro_uint32_t id, expect;
    };
    // An identifier holds, from the top byte down, the module, the interface, the one-way mark and
    // the member. 0x69010103 is module 105, interface 1, one-way, member 3. The hashes at the end
    // are compared as plain numbers.
    const Row rows[] = {
        {IPC_DA_External::Auth_Login_id, 0x98010001},
        {IPC_DA_External::Get_GetRecord_id, 0x98020002},
        {IPC_DA_External::Get_ReadData_id, 0x98020003},
        {IPC_DA_External::Get_ConfirmRecord_id, 0x98020104},
        {IPC_DA_External::Get_ReportError_id, 0x98020005},
        {IPC_DA_External::Get_GetTimeZoneInfo_id, 0x98020006},
        {IPC_DA_DBServer::DBServer_Initialize_id, 0x69010001},
        {IPC_DA_DBServer::DBServer_GetStatus_id, 0x69010002},
        {IPC_DA_DBServer::DBServer_SQLExecute_id, 0x69010103},
        {IPC_DA_DBServer::DBServer_Delete_id, 0x69010104},
        {IPC_DA_DBServer::DBServer_Download_id, 0x69010105},
        {IPC_DA_DBServer::DBServer_CancelOperation_id, 0x69010106},
        {IPC_DA_DBServer::DBServer_SearchText_id, 0x69010107},
        {IPC_DA_DBServer::DBServer_GetServerType_id, 0x69010008},
        {IPC_DA_DBClient::DBClient_Verify_id, 0x6A010001},
        {IPC_DA_DBClient::DBClient_SelectResult_id, 0x6A010102},
        {IPC_DA_DBClient::DBClient_DeleteComplete_id, 0x6A010103},
        {IPC_DA_DBClient::DBClient_DownloadProcess_id, 0x6A010104},
        {IPC_DA_DBClient::DBClient_SearchProcess_id, 0x6A010105},
        {IPC_DA_Status::Status_getCurrentStatus_id, 0x99010001},
        {IPC_DA_Status::Status_getStatusEx_id, 0x99010004},
        {IPC_DA_Status::Control_get_id, 0x99020001},
        {IPC_DA_Status::Control_getLong_id, 0x99020002},
        {IPC_SC::Application_Management_GetAppRegList_id, 0x00030004},
        {IPC_SC::Application_Management_GetAppStatusList_id, 0x00030007},
        {IPC_SC::Application_Management_Member15_id, 0x0003010F},
        {IPC_SC::Application_Management_Member18_id, 0x00030012},
        {IPC_SC::Application_Management_Member23_id, 0x00030117},
        {IPC_SC::Application_Management_Member25_id, 0x00030019},
        {IPC_DA_External::Auth_hash, 0x156680B6},
        {IPC_DA_External::Get_hash, 0x95BBC099},
        {IPC_DA_DBServer::DBServer_hash, 0xEAA796FB},
        {IPC_DA_DBClient::DBClient_hash, 0xF334D2FC},
        {IPC_SC::Application_Management_hash, 0x6DBF32F8},
        {IPC_DA_Status::Status_hash, 0xAADF3D67},
        {IPC_DA_Status::Control_hash, 0x1DFEC9AE},
    };
    for (const Row& r : rows)
        EXPECT_EQ(r.id, r.expect) << std::hex << r.expect;
}

// Gives the tables a factory to hold. This test only reads the tables and makes no calls, so no
// servant is needed.
VURO_Interface* no_servant(VURO_Server_Connection*) { return nullptr; }

TEST_F(IpcStubs, ModuleTables)
{
    const vuro_module_def& db = IPC_DA_DBServer::module_definition<no_servant>::def;
    // Four bytes are compared, so the zero after the three letters belongs to the mark.
    EXPECT_EQ(std::memcmp(&db.magic_, "XMD", 4), 0);
    EXPECT_EQ(db.id_, 105);
    EXPECT_STREQ(db.name_, "IPC_DA_DBServer");
    // Asserted first because the lines below index the array. Slot 0 is an empty interface, which
    // lets the interface number from an identifier serve directly as the index.
    ASSERT_EQ(db.interface_count_, 2u);
    EXPECT_EQ(db.interfaces_[0].member_count_, 0u);
    const vuro_interface_def& itf = db.interfaces_[1];
    // Members are numbered from 1, so eight members need nine slots, and slot 0 has no stub.
    EXPECT_EQ(itf.member_count_, 9u);
    EXPECT_EQ(itf.hash_, 0xEAA796FBu);
    EXPECT_STREQ(itf.name_, "DBServer");
    EXPECT_EQ(itf.factory_, &no_servant);
    EXPECT_EQ(itf.members_[0].stub_, nullptr);
    const char* names[] = {"Initialize", "GetStatus", "SQLExecute", "Delete", "Download",
                           "CancelOperation", "SearchText", "GetServerType"};
    for (int m = 1; m <= 8; ++m) {
        EXPECT_STREQ(itf.members_[m].name_, names[m - 1]);
        EXPECT_NE(itf.members_[m].stub_, nullptr);
        // Members 3 to 7 are one-way, in agreement with the mark inside their identifiers: Delete
        // is 0x69010104, while GetStatus is 0x69010002.
        EXPECT_EQ(itf.members_[m].one_way_, (m >= 3 && m <= 7) ? 1u : 0u) << m;
    }

    // One factory for each interface, in the order of the interface numbers: Status is 1 and
    // Control is 2.
    const vuro_module_def& st = IPC_DA_Status::module_definition<no_servant, no_servant>::def;
    EXPECT_EQ(st.id_, 153);
    EXPECT_EQ(st.interface_count_, 3u);
    EXPECT_EQ(st.interfaces_[1].member_count_, 5u);
    EXPECT_STREQ(st.interfaces_[1].name_, "Status");
    EXPECT_EQ(st.interfaces_[2].member_count_, 3u);
    EXPECT_STREQ(st.interfaces_[2].name_, "Control");
    EXPECT_STREQ(st.interfaces_[2].members_[2].name_, "getLong");

    const vuro_module_def& sc = IPC_SC::module_definition<no_servant>::def;
    EXPECT_EQ(sc.id_, 0);
    ASSERT_EQ(sc.interface_count_, 4u);
    // An unused interface number keeps its place with no members, so that Application_Management
    // can stay at index 3.
    EXPECT_EQ(sc.interfaces_[2].member_count_, 0u);
    const vuro_interface_def& am = sc.interfaces_[3];
    // The highest member number is 25, and with slot 0 that makes 26.
    EXPECT_EQ(am.member_count_, 26u);
    // A gap in the member numbers remains as a slot without a stub; closing it would shift every
    // later member.
    EXPECT_EQ(am.members_[17].stub_, nullptr);
    EXPECT_STREQ(am.members_[4].name_, "GetAppRegList");
    EXPECT_EQ(am.members_[23].one_way_, 1u);
}

// A client connection that serves every call in the same thread through a
// module table, over encoded bytes, the way a dispatcher would.
class Loop_Connection : public VURO_Client_Connection, public VURO_Server_Connection {
public:
    // Keeps a reference only, so the module definition must outlive the connection; the tests pass
    // static definitions.
    explicit Loop_Connection(const vuro_module_def& def) : def_(def) {}
    // The connection owns the servants its factories made. A slot may hold null if a factory
    // returned nothing, and deleting null does nothing.
    ~Loop_Connection() override
    {
        for (auto& s : servants_)
            delete s.second;
    }
    // Only counts. The connection lives on the test's stack, so it must not delete itself when a
    // stub lets go of it.
    void release() override { ++releases; }

    // Encodes the argument, finds the member through the table, runs its stub, which calls back
    // into get_args and send_reply, and decodes the reply into the result. A failed ASSERT returns
    // from this method only, leaving the result untouched.
    void call(vuro_uint32_t call_id, vuro_uint32_t hash, void* result, vuro_xdr_proc result_routine,
              const void* argument, vuro_xdr_proc argument_routine, bool one_way) override
    {
        // Recorded before any check or servant code, so a call that later throws is listed too.
        ids.push_back(call_id);
        request_ = run(argument_routine, const_cast<void*>(argument));
        ASSERT_EQ(int(call_id >> 24), def_.id_);
        // For 0x99020002 this gives interface 2 and member 2; the module byte 0x99 was compared
        // above and the one-way byte is checked below.
        const unsigned itf = (call_id >> 16) & 0xFF, member = call_id & 0xFF;
        ASSERT_LT(itf, def_.interface_count_);
        const vuro_interface_def& idef = def_.interfaces_[itf];
        ASSERT_EQ(hash, idef.hash_);
        ASSERT_LT(member, idef.member_count_);
        ASSERT_EQ(idef.members_[member].one_way_ != 0, one_way);
        // The one-way property is stated three times, in the table, in the identifier and in the
        // stub's argument, and all three must agree.
        ASSERT_EQ((call_id & VURO_ONE_WAY_FLAG) != 0, one_way);
        // A reference into the map, so the servant made below is stored for later calls. Each
        // interface gets one servant, which keeps its state between calls.
        VURO_Interface*& servant = servants_[itf];
        if (!servant)
            servant = idef.factory_(this);
        // Reset for each call, or the reply of an earlier call would satisfy the check after the
        // stub.
        replied_ = false;
        // Runs in the caller's thread, so an exception from the servant passes straight through
        // here to the client stub, and no reply is decoded.
        idef.members_[member].stub_(this, servant);
        // A two-way member must reply and a one-way member must not.
        ASSERT_EQ(replied_, !one_way);
        if (!one_way) {
            VURO_Memory_Stream s(reply_.data(), reply_.data() + reply_.size(), nullptr, nullptr);
            s.set_mode(XDR_Stream::DECODE);
            result_routine(&s, result);
            EXPECT_EQ(s.decode_limit(), 0u) << "reply not read to its end";
        }
    }

    // Reads the bytes and not the caller's record, so the servant gets its own decoded copy, as it
    // would across a network.
    void get_args(void* args, vuro_xdr_proc routine) override
    {
        VURO_Memory_Stream s(request_.data(), request_.data() + request_.size(), nullptr, nullptr);
        s.set_mode(XDR_Stream::DECODE);
        routine(&s, args);
    }
    void send_reply(void* result, vuro_xdr_proc routine) override
    {
        // Encoded at once, so the stub is free to release its result as soon as this returns.
        reply_ = run(routine, result);
        replied_ = true;
    }

    std::vector<vuro_uint32_t> ids;
    int releases = 0;

private:
    static Bytes run(vuro_xdr_proc routine, void* p)
    {
        // A fresh buffer for each message, cut down to the encoded length, so request and reply
        // never share storage.
        Bytes room(1 << 16);
        VURO_Memory_Stream s(nullptr, nullptr, room.data(), room.data() + room.size());
        routine(&s, p);
        room.resize(size_t(s.size()));
        return room;
    }

    const vuro_module_def& def_;
    // Keyed by interface number and filled on the first call to each interface.
    std::map<unsigned, VURO_Interface*> servants_;
    Bytes request_, reply_;
    bool replied_ = false;
};

// Sends the request's texts back in the result, so a test can see that both directions carried
// them.
class Control_Echo : public IPC_DA_Status::Control {
public:
    // Empty because the connection deletes its servants itself; releasing here as well would free
    // them twice.
    void release() override {}
    void get(IPC_DA_Status::t_get_res* result, IPC_DA_Status::t_get_req* request) override
    {
        // A section named "boom" makes the call fail before any result field is set.
        if (std::strcmp(request->section, "boom") == 0)
            throw VURO_Error("servant failed");
        result->found = true;
        // Copied, because the decoded request is released on its own; sharing the pointer would
        // free the text twice.
        result->name = vuro_strdup(request->section);
        result->value = vuro_strdup(request->key);
        result->data.length = 2;
        // Allocated with the library's routine, since the block is later released by the record's
        // free routine.
        result->data.data = static_cast<unsigned char*>(vuro_alloc(2));
        result->data.data[0] = 'o';
        result->data.data[1] = 'k';
    }
    void getLong(IPC_DA_Status::t_get_res* result, IPC_DA_Status::t_get_req* request) override
    {
        get(result, request);
    }
};

class Status_Fixed : public IPC_DA_Status::Status {
public:
    void release() override {}
    void getCurrentStatus(IPC_DA_Status::t_status* result) override { result->text = vuro_strdup("up"); }
    void getDBServerStatus(IPC_DA_Status::t_status*) override {}
    void getExtCDRServerStatus(IPC_DA_Status::t_status*) override {}
    void getStatusEx(IPC_DA_Status::t_status* result, IPC_DA_Status::t_get_status_ex*) override
    {
        result->text = vuro_strdup("processing...");
    }
};

TEST_F(IpcStubs, CallsTravelThroughTheModuleTableAndBack)
{
    using Def = IPC_DA_Status::module_definition<vuro_new_servant<Status_Fixed>, vuro_new_servant<Control_Echo>>;
    // Declared outside the block below, so the stubs inside are destroyed first and their releases
    // can be counted afterwards.
    Loop_Connection conn(Def::def);
    {
        IPC_DA_Status::Control_client_stub control(&conn);
        // The casts only satisfy the record's char pointers. Encoding reads the literals, and this
        // record is never freed.
        IPC_DA_Status::t_get_req req{const_cast<char*>("status"), const_cast<char*>("service")};
        VURO_Value<IPC_DA_Status::t_get_res> res;
        control.getLong(&res.value, &req);
        EXPECT_TRUE(res.value.found);
        EXPECT_STREQ(res.value.name, "status");
        EXPECT_STREQ(res.value.value, "service");
        EXPECT_EQ(val(res.value.data.length), 2u);

        // The servant throws: the decoded argument and the started result
        // are still released (LeakSanitizer).
        IPC_DA_Status::t_get_req bad{const_cast<char*>("boom"), const_cast<char*>("key")};
        VURO_Value<IPC_DA_Status::t_get_res> res2;
        // The call stays in one thread, so the servant's own exception arrives with its text
        // unchanged.
        EXPECT_EQ(error_of([&] { control.get(&res2.value, &bad); }), "servant failed");

        IPC_DA_Status::Status_client_stub status(&conn);
        VURO_Value<IPC_DA_Status::t_status> text;
        IPC_DA_Status::t_get_status_ex ex{nullptr};
        status.getStatusEx(&text.value, &ex);
        EXPECT_STREQ(text.value.text, "processing...");
    }
    EXPECT_EQ(conn.releases, 2); // each stub releases its connection once
    // The order of the calls, including the one in the middle that threw.
    EXPECT_EQ(conn.ids, (std::vector<vuro_uint32_t>{0x99020002, 0x99020001, 0x99010004}));
}

class Records_Server : public IPC_DA_DBServer::DBServer {
public:
    void release() override {}
    void Initialize(IPC_DA_DBServer::TInitializeResult* result, IPC_DA_DBServer::TInitialize* argument) override
    {
        // True only if the port survived the trip, so the test sees the argument through the
        // result.
        result->passwordValid = argument->clientPort == 5001;
        result->error = vuro_strdup("");
    }
    void GetStatus(IPC_DA_DBServer::TStatus* result) override { result->state = IPC_DA_DBServer::stReady; }
    // Moving empties the source, so releasing the decoded argument afterwards does not free the
    // statement that is kept here.
    void SQLExecute(IPC_DA_DBServer::TSQLExecute* argument) override
    {
        // Takes the argument over, as a job would.
        vuro_move(&kept_sql, argument);
    }
    // Takes only the count; the array stays with the argument and is released with it.
    void Delete(IPC_DA_DBServer::TDelete* argument) override { deleted = argument->recs.count; }
    void Download(IPC_DA_DBServer::TDownload*) override {}
    void CancelOperation(IPC_DA_DBServer::TCancelOperation* argument) override { cancelled = argument->id; }
    void SearchText(IPC_DA_DBServer::TSearchText*) override {}
    int32_t GetServerType() override { return 2; }
    // Ends the ownership taken in SQLExecute; it runs when the connection deletes its servants.
    ~Records_Server() override { IPC_DA_DBServer::TSQLExecute_Free(&kept_sql); }

    // The factory creates the servant inside the connection, so this is the test's only way to
    // reach it. It is null until the first call and valid only while the connection lives.
    static inline Records_Server* last = nullptr;
    Records_Server()
    {
        last = this;
        // Without this the destructor would free an arbitrary pointer if SQLExecute was never
        // called.
        vuro_clear(&kept_sql);
    }
    IPC_DA_DBServer::TSQLExecute kept_sql;
    uint32_t deleted = 0, cancelled = 0;
};

TEST_F(IpcStubs, OneWayAndScalarMembers)
{
    using Def = IPC_DA_DBServer::module_definition<vuro_new_servant<Records_Server>>;
    Loop_Connection conn(Def::def);
    // Declared after the connection and so destroyed before it, while the connection can still be
    // released.
    IPC_DA_DBServer::DBServer_client_stub db(&conn);

    IPC_DA_DBServer::TInitialize init{0x7F000001, 5001};
    VURO_Value<IPC_DA_DBServer::TInitializeResult> ok;
    db.Initialize(&ok.value, &init);
    EXPECT_TRUE(ok.value.passwordValid);
    EXPECT_EQ(db.GetServerType(), 2);

    IPC_DA_DBServer::TSQLExecute sql{4, const_cast<char*>("SELECT 1")};
    db.SQLExecute(&sql);
    ASSERT_NE(Records_Server::last, nullptr);
    // Readable after the call has returned only because the servant took the decoded statement
    // over.
    EXPECT_STREQ(Records_Server::last->kept_sql.statement, "SELECT 1");

    uint32_t recs[3] = {1, 2, 3};
    // The array belongs to the test; the servant sees a decoded copy with the same count of 3.
    IPC_DA_DBServer::TDelete del{5, {3, recs}};
    db.Delete(&del);
    EXPECT_EQ(Records_Server::last->deleted, 3u);
    IPC_DA_DBServer::TCancelOperation cancel{IPC_DA_DBServer::opDelete, 5};
    db.CancelOperation(&cancel);
    EXPECT_EQ(Records_Server::last->cancelled, 5u);
}

TEST_F(IpcStubs, GetRecordIsFiveWordsAfterTheMark)
{
    Script_Socket sock;
    // Reply: xid 1, kind 1, SUCCESS, then "no record waiting".
    sock.add_fragment(words({1, 1, 0}) + words({0, 1, 0, 0, 0, 0, 0, 0}), true);
    VURO_TCP_Client_Connection conn(&sock);
    IPC_DA_External::Get_client_stub get(&conn);
    VURO_Value<IPC_DA_External::t_da_get_rsp> rsp;
    // The argument is a plain value and not a record, and takes a single word of the request.
    get.GetRecord(&rsp.value, t_da_data_type(7));
    EXPECT_EQ(val(rsp.value.result), 1);
    ASSERT_EQ(sock.writes.size(), 1u);
    // The mark holds the last-fragment bit and the length that follows it, 5 words or 20 bytes:
    // xid, kind, member identifier, interface hash and the data type 7.
    EXPECT_EQ(sock.writes[0], words({RM_LAST_FRAGMENT | 20, 1, 2, 0x98020002, 0x95BBC099, 7}));

    // A one-way member sends and reads nothing.
    get.ConfirmRecord();
    ASSERT_EQ(sock.writes.size(), 2u);
    // Without an argument the message is four words, so the mark says 16. The xid has moved on to
    // 2, although this call gets no reply.
    EXPECT_EQ(sock.writes[1], words({RM_LAST_FRAGMENT | 16, 2, 2, 0x98020104, 0x95BBC099}));
}

} // namespace
