/*
 * Decodes a call header, resolves its call id through a table indexed by module id, and runs the
 * member's stub, which calls back into get_args and send_reply on this same object. The steps
 * share header_ and stream_: read_header has to come before dispatch, because the lookup, the
 * one-way test and the reply's xid all come from header_. Servants are created on demand and stay
 * in the module table until the destructor releases them.
 */
#include "service/vuro_server_dispatcher.h"

#include "service/vuro_tcp_server.h"
#include "viz/bounded_lines.h"
#include "viz/viz_debug.h"
#include "viz/viz_exception.h"
#include "vuro/vuro_error.h"

namespace {

// A call id packs the module in bits 31-24, the interface in bits 23-16, flags in bits 15-8 and
// the member in bits 7-0. For example, 0x99020005 is module 153, interface 2, member 5, with no
// flags set.
unsigned module_id(vuro_uint32_t call_id) { return call_id >> 24; }
unsigned interface_id(vuro_uint32_t call_id) { return (call_id >> 16) & 0xFF; }
unsigned member_id(vuro_uint32_t call_id) { return call_id & 0xFF; }
bool one_way(vuro_uint32_t call_id) { return (call_id & VURO_ONE_WAY_FLAG) != 0; }

} // namespace

VURO_Server_Dispatcher::VURO_Server_Dispatcher(const vuro_module_def* def)
{
    VIZ_Debug_Print(vuro_debug_group(), 2, "SrvDisp.0x%x created\n", viz_short_address(this));
    if (def)
        register_module(def);
}

void VURO_Server_Dispatcher::require_proof(unsigned ms)
{
    // The earliest demand holds.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    // Until proof_due_ is set, proof_deadline_ holds no demand and must not be compared.
    // Afterwards only an earlier time replaces it: with 5000 ms asked at time 0, a demand for 3000
    // ms at time 1000 moves the deadline to 4000, while one for 10000 ms changes nothing.
    if (!proof_due_ || deadline < proof_deadline_)
        proof_deadline_ = deadline;
    proof_due_ = true;
}

VURO_Server_Dispatcher::~VURO_Server_Dispatcher()
{
    for (ModuleEntry& m : modules_) {
        // Entries without a definition are gaps between registered ids and have no servant array.
        if (!m.def_)
            continue;
        // The array has one slot per interface of the definition, and slots of interfaces that
        // were never called are still null. The definition is read here for its count, so it must
        // still exist.
        for (vuro_uint32_t i = 0; i < m.def_->interface_count_; ++i)
            if (m.servants_[i])
                m.servants_[i]->release();
        delete[] m.servants_;
    }
    modules_.clear();
    VIZ_Debug_Print(vuro_debug_group(), 2, "SrvDisp.0x%x destroyed\n", viz_short_address(this));
}

void VURO_Server_Dispatcher::register_module(const vuro_module_def* def)
{
    VIZ_ASSERT(def && def->magic_ == VURO_MODULE_DEF_MAGIC);
    if (!def || def->magic_ != VURO_MODULE_DEF_MAGIC)
        return;
    VIZ_ASSERT(def->id_ >= 0 && def->id_ <= 255);
    if (def->id_ < 0 || def->id_ > 255)
        return;
    VIZ_Debug_Print(vuro_debug_group(), 2, "SrvDisp.0x%x, register_module(0x%x) id = %d, count = %u\n",
                    viz_short_address(this), viz_short_address(def), def->id_, def->interface_count_);
    const size_t id = static_cast<size_t>(def->id_);
    // The module id is the index, so registering id 153 first makes 154 entries, of which 153 stay
    // empty. Growing the vector moves the entries but not the servant arrays they point to.
    if (id >= modules_.size())
        modules_.resize(id + 1);
    // The first registration wins: replacing the entry would lose its servant array and the
    // servants in it.
    if (modules_[id].def_) {
        VIZ_Debug_Print(vuro_debug_group(), 0, "SrvDisp.0x%x, module %d has been already registered\n",
                        viz_short_address(this), def->id_);
        VIZ_ASSERT(!modules_[def->id_].def_);
        return;
    }
    const vuro_uint32_t size = def->interface_count_;
    VIZ_ASSERT(size);
    if (!size)
        return;
    // The parentheses set every slot to null, which dispatch reads as "not created yet". The array
    // is stored before def_ because a set def_ marks the entry as registered; if the allocation
    // throws, the entry still counts as empty.
    modules_[id].servants_ = new VURO_Interface*[size]();
    modules_[id].def_ = def;
}

void VURO_Server_Dispatcher::serve(XDR_Stream* xdrs, unsigned* delay)
{
    read_header(xdrs);
    dispatch(xdrs, delay);
}

void VURO_Server_Dispatcher::read_header(XDR_Stream* xdrs)
{
    xdrs->skip_record();
    xdrs->set_mode(XDR_Stream::DECODE);
    // Starts from a fresh header, so a field that this call's decoding leaves unset does not keep
    // the previous call's value.
    header_ = vuro_header_ext();
    XDR_vuro_header_ext(xdrs, &header_);
    switch (header_.kind) {
    case VURO_CALL_NO_HASH:
    case VURO_CALL:
    case VURO_CALL_STAMPED:
        return;
    default:
        vuro_server_bad_request_lines().Print("SrvDisp.0x%x, invalid packet type %d\n",
                                              viz_short_address(this), static_cast<int>(header_.kind));
        throw VURO_Error("invalid VURO packet type");
    }
}

const vuro_module_def* VURO_Server_Dispatcher::find_module(vuro_uint32_t call_id) const
{
    const unsigned m = module_id(call_id);
    // An id past the end of the table and a gap inside it give the same null.
    return m < modules_.size() ? modules_[m].def_ : nullptr;
}

const vuro_interface_def* VURO_Server_Dispatcher::find_interface(vuro_uint32_t call_id) const
{
    const vuro_module_def* def = find_module(call_id);
    const unsigned i = interface_id(call_id);
    // An interface without members counts as absent, so a call to it is answered with
    // INVALID_INTERFACE.
    if (!def || i >= def->interface_count_ || def->interfaces_[i].member_count_ == 0)
        return nullptr;
    return &def->interfaces_[i];
}

const char* VURO_Server_Dispatcher::module_name(vuro_uint32_t call_id) const
{
    const vuro_module_def* def = find_module(call_id);
    return def && def->name_ ? def->name_ : "<UNKNOWN_MODULE>";
}

const char* VURO_Server_Dispatcher::interface_name(vuro_uint32_t call_id) const
{
    const vuro_interface_def* iff = find_interface(call_id);
    return iff && iff->name_ ? iff->name_ : "<UNKNOWN_INTERFACE>";
}

const char* VURO_Server_Dispatcher::member_name(vuro_uint32_t call_id) const
{
    const vuro_interface_def* iff = find_interface(call_id);
    const unsigned m = member_id(call_id);
    if (!iff || m >= iff->member_count_ || !iff->members_[m].name_)
        return "<UNKNOWN_MEMBER>";
    return iff->members_[m].name_;
}

void VURO_Server_Dispatcher::dispatch(XDR_Stream* xdrs, unsigned* delay)
{
    stream_ = xdrs;
    const unsigned self = viz_short_address(this);
    const vuro_uint32_t call_id = header_.call_id;
    VIZ_Debug_Print(vuro_debug_group(), 3, "SrvDisp.0x%x, dispatch(0x%x) enter\n", self,
                    viz_short_address(xdrs));
    VIZ_Debug_Print(vuro_debug_group(), 3,
                    "SrvDisp.0x%x, xid = 0x%x, mod_id = %d, if_id = %d, m_id = %d, flags = 0x%x\n",
                    self, header_.xid, module_id(call_id), interface_id(call_id), member_id(call_id),
                    (call_id >> 8) & 0xFF);

    // Writes *delay only for a stamped call whose stamp is not ahead of this clock, so the caller
    // should set it beforehand. A stamp of 1000 read at tick 1250 gives 250; a stamp of 1300 would
    // wrap to a huge unsigned number and is skipped.
    if (header_.kind == VURO_CALL_STAMPED && delay) {
        const vuro_uint32_t now = vuro_tick_count();
        if (now >= header_.stamp)
            *delay = now - header_.stamp;
    }

    // Leaves the stream when the call is done, however it ends.
    struct StreamReset {
        XDR_Stream*& stream;
        ~StreamReset() { stream = nullptr; }
    } reset{stream_};

    const vuro_module_def* def = find_module(call_id);
    if (!def) {
        vuro_server_bad_request_lines().Print("SrvDisp.0x%x invalid module %d, call_id = 0x%x\n", self,
                                              module_id(call_id), call_id);
        send_error(INVALID_MODULE);
        return;
    }
    const vuro_interface_def* iff = find_interface(call_id);
    if (!iff) {
        vuro_server_bad_request_lines().Print("SrvDisp.0x%x invalid interface %d, call_id = 0x%x (%s)\n",
                                              self, interface_id(call_id), call_id, module_name(call_id));
        send_error(INVALID_INTERFACE);
        return;
    }
    VIZ_Debug_Print(vuro_debug_group(), 2, "SrvDisp.0x%x, %s::%s::%s()\n", self, module_name(call_id),
                    interface_name(call_id), member_name(call_id));
    // Only VURO_CALL has its hash compared; the no-hash and stamped kinds go on without this
    // check.
    if (header_.kind == VURO_CALL && header_.hash != iff->hash_) {
        vuro_server_bad_request_lines().Print(
            "SrvDisp.0x%x invalid hash 0x%x, expected 0x%x, call_id = 0x%x (%s::%s)\n", self,
            header_.hash, iff->hash_, call_id, module_name(call_id), interface_name(call_id));
        send_error(INVALID_HASH);
        return;
    }
    const unsigned m = member_id(call_id);
    // A member listed without a stub is refused like one beyond the table.
    if (m >= iff->member_count_ || !iff->members_[m].stub_) {
        vuro_server_bad_request_lines().Print("SrvDisp.0x%x invalid member %d, call_id = 0x%x (%s::%s)\n",
                                              self, m, call_id, module_name(call_id), interface_name(call_id));
        send_error(INVALID_MEMBER);
        return;
    }

    VIZ_ASSERT(iff->factory_);
    if (!iff->factory_)
        throw VURO_Communication_Error();
    // Refers to the slot itself, so the assignment below keeps the servant for later calls on this
    // connection. Both indexes are in range because find_module and find_interface have succeeded
    // for this call id.
    VURO_Interface*& servant = modules_[module_id(call_id)].servants_[interface_id(call_id)];
    if (!servant) {
        servant = iff->factory_(this);
        if (!servant) {
            VIZ_Debug_Print(vuro_debug_group(), 0,
                            "SrvDisp.0x%x empty servant for interface %d, call_id = 0x%x (%s)\n", self,
                            interface_id(call_id), call_id, module_name(call_id));
            throw VURO_Communication_Error();
        }
        VIZ_Debug_Print(vuro_debug_group(), 2,
                        "SrvDisp.0x%x servant 0x%x created for mod_id = %d, if_id = %d (%s::%s)\n", self,
                        viz_short_address(servant), module_id(call_id), interface_id(call_id),
                        module_name(call_id), interface_name(call_id));
    }

    // Cleared for each call, since a finished reply to the previous one leaves it true.
    reply_started_ = false;
    try {
        iff->members_[m].stub_(this, servant);
    } catch (const VURO_XDR_Error& e) {
        vuro_server_bad_request_lines().Print(
            "SrvDisp.0x%x xdr error '%s' in stub, call_id = 0x%x (%s::%s::%s)\n", self,
            e.what(), call_id, module_name(call_id), interface_name(call_id),
            member_name(call_id));
        // Once encoding has begun, part of a reply may already be in the stream, and an error
        // header after it would garble the record. The exception therefore goes on to the caller;
        // before that point the client can still get a clean GARBAGE_ARG.
        if (reply_started_)
            throw;
        send_error(GARBAGE_ARG);
    }
    VIZ_Debug_Print(vuro_debug_group(), 3, "SrvDisp.0x%x, dispatch(0x%x) exit\n", self,
                    viz_short_address(xdrs));
}

void VURO_Server_Dispatcher::get_args(void* args, vuro_xdr_proc routine)
{
    VIZ_ASSERT(stream_);
    // An earlier reply leaves the stream in ENCODE mode, so each side sets the mode it needs.
    stream_->set_mode(XDR_Stream::DECODE);
    routine(stream_, args);
}

void VURO_Server_Dispatcher::send_reply(void* result, vuro_xdr_proc routine)
{
    send(SUCCESS, result, routine);
}

void VURO_Server_Dispatcher::send_error(reply_status status)
{
    // Checked here once, so the refusals in dispatch need not tell one-way calls apart.
    if (one_way(header_.call_id))
        return;
    send(status, nullptr, nullptr);
}

void VURO_Server_Dispatcher::send(reply_status status, void* result, vuro_xdr_proc routine)
{
    VIZ_ASSERT(stream_);
    // Set before the first byte is encoded, so an XDR error in the reply header or in the result
    // already counts as a started reply.
    reply_started_ = true;
    stream_->set_mode(XDR_Stream::ENCODE);
    vuro_header reply;
    // Echoes the call's xid, by which the client can match the reply to its call.
    reply.xid = header_.xid;
    reply.kind = VURO_REPLY;
    reply.status = status;
    XDR_vuro_header(stream_, &reply);
    // Error replies pass no routine and consist of the header alone.
    if (routine)
        routine(stream_, result);
    stream_->end_record();
}
