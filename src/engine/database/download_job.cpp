/*
 * Sends the files of the requested records to the client, block by block. The run method takes the
 * record ids in order and stops at the first that fails or is cancelled; SendRecord opens one
 * file, lets WavChunkReader examine its header, and either expands mu-law samples to 16-bit PCM or
 * copies the bytes. Everything leaves through Send, whose messages are serialised by
 * EncodeDownloadProcess. An empty message closes a record that was opened, and a last one under
 * kEndOfDownload carries the status of the whole download.
 */
#include "engine/database/download_job.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "engine/database/db_server_log.h"
#include "viz/viz_exception.h"

namespace {

// Assembled byte by byte, so neither alignment nor the host's byte order matters. The top byte is
// made unsigned first, because a value of 128 or more shifted by 24 does not fit a signed int.
uint32_t Le32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24; }
uint16_t Le16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }
void Put32(uint8_t* p, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = uint8_t(v >> (8 * i));
}
void Put16(uint8_t* p, uint16_t v)
{
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}

// Borrows the FILE and never closes it. The destructor seeks, so Close must be called before the
// file is closed; after that the destructor does nothing.
class WavChunkReader {
public:
    explicit WavChunkReader(FILE* f) : f_(f), start_(std::ftell(f)) {}
    ~WavChunkReader() { Close(); }

    // True for a mu-law WAV whose fmt chunk comes first and whose data chunk
    // follows it.
    bool ReadMuLawHeader()
    {
        if (!Read(riff_, 12) || std::memcmp(riff_, "RIFF", 4) != 0 || std::memcmp(riff_ + 8, "WAVE", 4) != 0)
            return false;
        if (!Read(chunk_, 8) || std::memcmp(chunk_, "fmt ", 4) != 0)
            return false;
        // The 16 bytes read here are the part common to all formats. A longer chunk is stepped
        // over: with a size of 18, the seek skips 2 bytes.
        const uint32_t fmt_size = Le32(chunk_ + 4);
        if (fmt_size < 16 || !Read(fmt_, 16))
            return false;
        if (std::fseek(f_, long(fmt_size - 16), SEEK_CUR) != 0)
            return false;
        if (Le16(fmt_) != 7)
            return false;
        VIZ_Debug_Print(dbsrv_group(), 3, "Start decoding wav-file\n");
        // chunk_ now holds the header of the data chunk, which is where data_size takes its value
        // from; it means nothing unless this method returned true. The file position is then at
        // the first sample.
        return Read(chunk_, 8) && std::memcmp(chunk_, "data", 4) == 0;
    }
    // May be called repeatedly, since the cleared f_ turns later calls into no-ops.
    void Close()
    {
        if (f_)
            std::fseek(f_, start_, SEEK_SET);
        f_ = nullptr;
    }
    const uint8_t* fmt() const { return fmt_; }
    uint32_t data_size() const { return Le32(chunk_ + 4); }

private:
    bool Read(uint8_t* p, size_t n) { return std::fread(p, 1, n, f_) == n; }

    FILE* f_;
    long start_;
    uint8_t riff_[12] = {};
    uint8_t chunk_[8] = {};
    uint8_t fmt_[16] = {};
};

// The DownloadProcess message's wire form (TDownloadProcess), encoded with
// the data bytes widened to words a block at a time instead of one call
// per byte: the same bytes on the wire at a fraction of the processor time.
void EncodeDownloadProcess(XDR_Stream* xdrs, void* p)
{
    auto* m = static_cast<IPC_DA_DBClient::TDownloadProcess*>(p);
    // Only encoding has the fast path; the other modes use the regular routine of the type.
    if (xdrs->mode != XDR_Stream::ENCODE) {
        IPC_DA_DBClient::XDR_TDownloadProcess(xdrs, m);
        return;
    }
    // The order of the fields, with the count ahead of the data and the error last, is the wire
    // format and must match XDR_TDownloadProcess.
    xdrs->put_int32(m->id);
    xdrs->put_int32(m->record);
    xdrs->put_int32(m->data.count);
    // Room for 1024 data bytes at four bytes each, so a 4096-byte block takes four rounds and an
    // empty message none.
    uint8_t words[4 * 1024];
    for (vuro_uint32_t done = 0; done < m->data.count;) {
        const vuro_uint32_t n = std::min<vuro_uint32_t>(m->data.count - done, sizeof words / 4);
        // XDR words are big-endian, so the value goes into the last of four bytes and the others
        // stay zero: 0xAB becomes 00 00 00 AB.
        std::memset(words, 0, 4 * size_t(n));
        for (vuro_uint32_t i = 0; i < n; ++i)
            words[4 * i + 3] = m->data.elements[done + i];
        xdrs->put_bytes(words, 4 * size_t(n));
        done += n;
    }
    XDR_TDAError(xdrs, &m->error);
}

// The call id of DBClient::DownloadProcess.
constexpr vuro_uint32_t kDownloadProcessId = 0x6A010104u;

} // namespace

// Mu-law codes are stored inverted; once flipped back they hold a sign bit, three exponent bits
// and four mantissa bits. base[e] is 132 * (2^e - 1), the start of each segment, and the step
// doubles from 8 with each exponent. Code 0x00 flips to 0xFF: exponent 7 and mantissa 15 give
// 16764 + 15 * 1024 = 32124, negated to -32124. Code 0xFF gives 0.
int16_t MuLawToLinear(uint8_t code)
{
    static const int base[8] = {0, 132, 396, 924, 1980, 4092, 8316, 16764};
    const uint8_t u = uint8_t(~code);
    const int exponent = (u >> 4) & 7;
    const int mantissa = u & 15;
    const int magnitude = base[exponent] + (mantissa << (exponent + 3));
    return int16_t((u & 0x80) ? -magnitude : magnitude);
}

// The base class reads the id from the argument before the body moves the contents out, so the
// move has to stay in the body.
DownloadJob::DownloadJob(DBServer_impl* servant, IPC_DA_DBServer::TDownload* argument)
    : DBJob(servant, JobId{IPC_DA_DBServer::opDownload, argument->id})
{
    vuro_move(&argument_.value, argument);
}

// The message points at the caller's data and text instead of copying them; the casts are there
// because its fields are not const. A null data pointer goes with size 0, for which the encoder
// reads no element.
void DownloadJob::Send(uint32_t rec, const uint8_t* data, size_t size, int code, int value, const char* text)
{
    IPC_DA_DBClient::TDownloadProcess message{argument_.value.id,
                                              rec,
                                              {static_cast<vuro_uint32_t>(size), const_cast<uint8_t*>(data)},
                                              {code, value, const_cast<char*>(text)}};
    connection_.SendOneWay(kDownloadProcessId, &message, &EncodeDownloadProcess);
}

int DownloadJob::SendRecord(uint32_t id)
{
    // When opening fails, nothing is sent for this record, and the client hears of it from the
    // final message.
    FILE* f = OpenRecord(id);
    if (!f)
        return 4;
    // The size when opened: a file that ends before it (truncated while it
    // is sent) or fails to read is a failed record, never a shorter one.
    struct stat st {};
    const off_t size = ::fstat(::fileno(f), &st) == 0 ? st.st_size : 0;
    uint8_t in[kBlock];
    WavChunkReader reader(f);
    const bool convert = reader.ReadMuLawHeader();
    bool cancelled = false;
    if (convert) {
        const uint8_t* src = reader.fmt();
        const uint32_t n = reader.data_size();
        uint8_t riff[12], fmt_head[8], fmt[16], data_head[8];
        std::memcpy(riff, "RIFF", 4);
        // The RIFF size counts what follows it: 4 bytes for "WAVE", 24 for the fmt chunk, 8 for
        // the data header and two bytes per sample. With n = 8000 that is 16036.
        Put32(riff + 4, 36 + 2 * n);
        std::memcpy(riff + 8, "WAVE", 4);
        std::memcpy(fmt_head, "fmt ", 4);
        Put32(fmt_head + 4, 16);
        Put16(fmt, 1);
        std::memcpy(fmt + 2, src + 2, 6); // channels, sample rate
        // Samples grow from one byte to two, so byte rate, block size and bits per sample all
        // double: 8000, 1 and 8 become 16000, 2 and 16.
        Put32(fmt + 8, 2 * Le32(src + 8));
        Put16(fmt + 12, uint16_t(2 * Le16(src + 12)));
        Put16(fmt + 14, uint16_t(2 * Le16(src + 14)));
        std::memcpy(data_head, "data", 4);
        Put32(data_head + 4, 2 * n);
        Send(id, riff, 12, 0, 0, "");
        Send(id, fmt_head, 8, 0, 0, "");
        Send(id, fmt, 16, 0, 0, "");
        Send(id, data_head, 8, 0, 0, "");
        uint8_t out[2 * kBlock];
        for (;;) {
            // Asked before each block, so a cancel takes effect after one more block at most.
            if (Cancelled()) {
                cancelled = true;
                break;
            }
            const size_t got = std::fread(in, 1, sizeof in, f);
            for (size_t i = 0; i < got; ++i)
                Put16(out + 2 * i, uint16_t(MuLawToLinear(in[i])));
            // A file that ends exactly on a block boundary gives a final read of 0 bytes. Sending
            // that would look like the empty message that ends the record.
            if (got)
                Send(id, out, 2 * got, 0, 0, "");
            if (got < sizeof in)
                break;
        }
    } else {
        // A header that failed to read is read again with the data.
        reader.Close();
        // The header probe may have hit the end of a short file or an error; a flag left over from
        // it must not count against the real read.
        std::clearerr(f);
        for (;;) {
            if (Cancelled()) {
                cancelled = true;
                break;
            }
            const size_t got = std::fread(in, 1, sizeof in, f);
            if (got)
                Send(id, in, got, 0, 0, "");
            if (got < sizeof in)
                break;
        }
    }
    // Read before the reader puts the position back.
    const bool failed = !cancelled && (std::ferror(f) || ::ftello(f) < size);
    const off_t read = ::ftello(f);
    // Has to precede fclose, or the reader's destructor would seek in a closed stream.
    reader.Close();
    std::fclose(f);
    const int result = cancelled ? 5 : failed ? 4
                                              : 0;
    if (failed)
        dbsrv_peer_lines().unreadable.Print("Download: record %u: reading failed after %lld of %lld bytes\n", id,
                                            static_cast<long long>(read), static_cast<long long>(size));
    Send(id, nullptr, 0, result, 0, "");
    return result;
}

void DownloadJob::run()
{
    int code = 0, value = 0;
    std::string text;
    try {
        for (uint32_t i = 0; i < argument_.value.recs.count; ++i) {
            const uint32_t id = argument_.value.recs.elements[i];
            const int result = SendRecord(id);
            if (result != 0) {
                code = result;
                value = int(id);
                // A cancel is the client's own doing, no reading error.
                text = (result == 5 ? "Cancelled: " : "Error reading: ") + std::to_string(id);
                break;
            }
        }
    } catch (const VIZ_Exception& e) {
        // The error is turned into a status, and control goes on to the final message below, so
        // the client still gets its end of download.
        VIZ_Debug_Print(dbsrv_group(), 0, "Download error: %s\n", e.what());
        code = 2;
        value = 0;
        text = e.what();
    }
    EndShare();
    Send(kEndOfDownload, nullptr, 0, code, value, text.c_str());
}
