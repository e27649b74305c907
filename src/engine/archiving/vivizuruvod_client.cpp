#include "engine/archiving/vivizuruvod_client.h"

#include <errno.h>

#include <utility>
#include <cstring>
#include <string>

#include "engine/archiving/noted_record.h"
#include "engine/context/engine_context.h"
#include "engine/storage/mark_files.h"
#include "engine/storage/storage_log.h"
#include "viz/viz_build_info.h"
#include "viz/viz_errno_text.h"
#include "vuro/ipc/vuro_ipc_support.h"

using IPC_DA_External::t_da_get_rsp;
using IPC_DA_External::t_da_read_rsp;

namespace {

// A failed data block (of the first answer or a further one).
[[noreturn]] void throw_block_failure(int32_t result)
{
    ViviZuruvodClient::TraceLastError();
    if (result == 2)
        throw IDCClientError("Access to QV System is not allowed");
    throw IDCClientError("Failed to retrieve data from QV System.");
}

} // namespace

ViviZuruvodClient::ViviZuruvodClient(const t_ip_address& address, int32_t data_type, const StoragePath& archive_root)
    : address_(address), data_type_(data_type), archive_root_(archive_root), store_(archive_root_, address_)
{
}

void ViviZuruvodClient::Connect()
{
    p_connection_.reset();
    p_connection_ = std::make_shared<ViviZuruvodConnection>(address_);
    p_connection_->Connect();
}

void ViviZuruvodClient::Login(const VIZ_String& account)
{
    VIZ_ASSERT(p_connection_);
    const char* version = stamp_info_version();
    VIZ_OS_Debug_Print("[ViviZuruvodClient::Login] Engine version: %s\n", version);
    IPC_DA_External::t_da_login request{const_cast<char*>(account.c_str()), const_cast<char*>(version)};
    IPC_DA_External::t_da_login_rsp answer{};
    p_connection_->AuthStub()->Login(&answer, &request);
    switch (answer.result) {
    case 1:
        throw IDCClientError("Failed to login to QV System");
    case 3:
        throw IDCClientError("Failed to login: QV system is busy");
    case 2:
        throw IncompartibleVersionException("The QV ViviZuruvodr version is incompatible.");
    default:
        break;
    }
}

StoragePath ViviZuruvodClient::DownloadData()
{
    store_.FinishNotedRecord();
    IPC_DA_External::Get* get = p_connection_->GetStub();
    VURO_Value<t_da_get_rsp> answer;
    answer.value.result = 1;
    answer.value.first_block.result = 1;
    get->GetRecord(&answer.value, t_da_data_type(data_type_));
    if (answer.value.result == 1)
        throw IDCNoData();
    if (answer.value.result == 2)
        throw IDCClientError("Access to QV System is not allowed");
    VIZ_Debug_Print(da_client_group(), 2, "[ViviZuruvodClient::DownloadData] Got record [%d]\n",
                    int(answer.value.type));

    Record record;
    store_.Begin(record, answer.value.type);
    const bool first = std::exchange(first_record_, false);
    try {
        WriteDataFile(answer.value, record);
        // A noted record gone from Download counts only where the
        // post-processing filed it, whole, with the description served now.
        const auto filed = [&](const std::string& root, const std::string& number) {
            const char* served = reinterpret_cast<const char*>(answer.value.description.data);
            return NotedRecordFiled(root, number, served, answer.value.description.length, record.size);
        };
        if (first && store_.StoredAlready(record, filed)) {
            // The record stored last and not confirmed, served again.
            RemoveRecord(record);
            get->ConfirmRecord();
            store_.Confirmed();
            return record.file;
        }
        store_.PlaceData(record);
        SaveDataDescription(answer.value, record);
    } catch (const VIZ_Exception&) {
        // The failure keeps its kind: the thread tells storage failures
        // from those of the QV system by it.
        RemoveRecord(record);
        throw;
    }

    get->ConfirmRecord();
    store_.Confirmed();
    VIZ_Debug_Print(da_client_group(), 2, "Record has been sucessfuly downloaded[%s]\n",
                    record.file.full_path().c_str());
    return record.file;
}

void ViviZuruvodClient::WriteDataFile(const t_da_get_rsp& answer, Record& record)
{
    if (record.fd < 0) {
        errno = record.open_error;
        TraceLastError();
        EngineContext::instance()->SetCrisisFlag(true);
        throw DARecordCreationFailed("Can't create data file (%s): %s", record.file.full_path().c_str(), ErrnoReason());
    }
    // The first block's result counts like any other block's: a record
    // whose data failed is never stored and confirmed.
    if (answer.first_block.result != 0)
        throw_block_failure(answer.first_block.result);
    bool more = answer.first_block.more;
    store_.Append(record, answer.first_block.data.data, answer.first_block.data.length, more);

    // The blocks take turns: the store writes and hashes those before while
    // the next is fetched into a buffer it is done with by then; the
    // request for each block is on its way while the one before arrives.
    if (more)
        p_connection_->AskBlock();
    for (size_t n = 0; more; ++n) {
        VURO_Value<t_da_read_rsp>& block = blocks_[n % RecordStore::kBlockBuffers];
        block.value.result = 1;
        block.value.more = false;
        block.value.data.length = 0;
        p_connection_->TakeBlock(&block.value);
        more = block.value.more;
        if (block.value.result != 0)
            throw_block_failure(block.value.result);
        if (block.value.data.length == 0) {
            VIZ_Debug_Print(da_client_group(), 0, "Got %d bytes [%s], nothing to store!\n", 0,
                            record.file.full_path().c_str());
            // Data that ends while more is announced is a truncated record.
            if (more)
                throw IDCClientError("Failed to retrieve data from QV System.");
            break;
        }
        store_.Append(record, block.value.data.data, block.value.data.length, more);
    }
    store_.SealData(record, answer.description.data, answer.description.length);
}

void ViviZuruvodClient::SaveDataDescription(const t_da_get_rsp& answer, Record& record)
{
    store_.Describe(record, answer.description.data, answer.description.length);
    store_.Note(record);
}

void ViviZuruvodClient::RemoveRecord(Record& record) { store_.Drop(record); }

void ViviZuruvodClient::CleanDownloadFolder(const VIZ_String& root) { RecordStore::CleanDownloadFolder(root); }

void ViviZuruvodClient::TraceLastError() { ::TraceLastError(); }

void ViviZuruvodClient::SaveSaveDescription(const VIZ_String& file_name, const VIZ_String& text)
{
    SaveMarkFile(file_name, text);
}

void ViviZuruvodClient::SaveRecordMark(const VIZ_String& file_name, const VIZ_String& text)
{
    ::SaveRecordMark(file_name, text);
}

VIZ_String ViviZuruvodClient::ReadMarkFile(const VIZ_String& file_name) { return ::ReadMarkFile(file_name); }

MarkFileRead ViviZuruvodClient::ReadMarkFile(const VIZ_String& file_name, const MarkFileLimits& limits,
                                             VIZ_String& text)
{
    return ::ReadMarkFile(file_name, limits, text);
}
