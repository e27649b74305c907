// The connection to the archive application (application type 52) of one
// QV system.
//
// ViviZuruvodConnection finds the application through the system
// controller of the QV system (an AppConnectionTable over its address, not
// direct) and offers the client stubs of the application's two interfaces,
// IPC_DA_External::Auth (login) and IPC_DA_External::Get (records), both
// on the table's one connection to the application.
//
// Ownership: the connection owns its stubs and the table, which owns the
// VURO client connection the stubs call through. Connect replaces both
// stubs. The archiving client holds a connection through a reference-counted
// pointer and makes a new one for every connection attempt.
//
// A QV system that stops answering does not hold its archiving thread for
// ever: every connection of the table has TCP keep-alive, and the connect
// and each request (one data block of a record at most) fail when they take
// longer than kCallTimeoutMs, however slowly the bytes trickle in
// (VURO_Communication_Error, which the archiving thread reports and retries
// like any connection failure).
//
// The data blocks of a record after its first come in a series: AskBlock
// sends the request for the second block, and TakeBlock takes the answer
// to the request sent last. Once an answer's head says that more follows
// (and that the block did not fail), TakeBlock sends the request for the
// next block before it reads this block's bytes, so the QV system has it in
// hand as soon as it has sent them; a block is never asked for unless the
// block before announced it. An answer left untaken (the record failed on
// this side) is passed over by the next call.
//
// Threads: used by one archiving thread only; no lock of its own (the VURO
// client connection serialises its calls).
//
// Failures: Connect throws the VURO errors of the table, above all
// VURO_Communication_Error when the system controller or the archive
// application cannot be reached.
#pragma once

#include <memory>

#include "viz/viz_ip_endpoint.h"
#include "vuro/apps/app_connection_table.h"
#include "vuro/ipc/ipc_da_external.h"

class ViviZuruvodConnectionBase {
public:
    virtual ~ViviZuruvodConnectionBase() = default;
    // (Re)connects to the archive application and creates the stubs.
    virtual void Connect() = 0;
    // Null before the first Connect.
    virtual IPC_DA_External::Auth* AuthStub() = 0;
    virtual IPC_DA_External::Get* GetStub() = 0;
    virtual void AskBlock() = 0;
    virtual void TakeBlock(IPC_DA_External::t_da_read_rsp* block) = 0;
};

class ViviZuruvodConnection : public ViviZuruvodConnectionBase {
public:
    static constexpr int kCallTimeoutMs = 120000;
    // Test hook: the time-out of every connection made afterwards (0: the
    // default again).
    static void SetCallTimeout(int ms);

    // No network traffic yet; both stubs empty.
    explicit ViviZuruvodConnection(const t_ip_address& address);
    // The Get stub, then the Auth stub, then the table.
    ~ViviZuruvodConnection() override;

    void Connect() override;
    IPC_DA_External::Auth* AuthStub() override { return auth_.get(); }
    IPC_DA_External::Get* GetStub() override { return get_.get(); }
    void AskBlock() override;
    void TakeBlock(IPC_DA_External::t_da_read_rsp* block) override;

private:
    AppConnectionTable table_;
    // The connection of the stubs (the table's).
    VURO_LX_TCP_Client_Connection* connection_ = nullptr;
    // The block request on its way, whose answer TakeBlock takes.
    VURO_TCP_Client_Connection::Sent_Call asked_;
    std::unique_ptr<IPC_DA_External::Auth_client_stub> auth_;
    std::unique_ptr<IPC_DA_External::Get_client_stub> get_;
};
