#include "engine/decoding/call_recording_decoder.h"

#include <pcap/pcap.h>

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "engine/decoding/decoding_log.h"
#include "engine/decoding/mp3_writer.h"
#include "engine/decoding/rtp_packet_decoder.h"
#include "engine/decoding/scratch_buffer.h"
#include "engine/decoding/wav_writer.h"
#include "viz/viz_exception.h"
#include "viz/viz_pointer.h"
#include "viz/viz_thread.h"
#include "viz/viz_errno_text.h"
#include "engine/storage/regular_file.h"

DecodeError::DecodeError(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    text_.vformat(format, args);
    va_end(args);
}

DecodeError DecodeError::Partial(uint32_t packets, const char* reason, Kind kind)
{
    DecodeError e;
    if (kind == Kind::stopped)
        e.text_.format("decoding stopped after %u packets: %s\n", packets, reason);
    else
        e.text_.format("capture unreadable after %u packets: %s\n", packets, reason);
    e.partial_ = true;
    e.kind_ = kind;
    return e;
}

DecodeError DecodeError::Unreadable(const char* reason)
{
    DecodeError e;
    e.text_.format("pcap_open_offline failed: %s\n", reason);
    e.kind_ = Kind::read_error;
    return e;
}

namespace {

struct PcapCloser {
    void operator()(pcap_t* p) const { pcap_close(p); }
};
using PcapHandle = std::unique_ptr<pcap_t, PcapCloser>;

// A capture read through a buffer of its own: a call of some seconds is
// read in one system call, not in pieces of the stream's default size.
struct Capture {
    // Declared first: it outlives the stream the handle closes.
    ScratchBuffer buffer;
    PcapHandle pcap;
    // The stream the handle reads (and closes).
    FILE* file = nullptr;

    // Opens path; DecodeError when it cannot (logged on "diruzid").
    void Open(const char* path)
    {
        char error[PCAP_ERRBUF_SIZE] = {};
        bool refused = false;
        file = OpenRegularStream(path, "rb");
        if (!file) {
            const int code = errno;
            std::snprintf(error, PCAP_ERRBUF_SIZE, "%s: %s", path, ErrnoText(code).c_str());
            refused = code == EIO || code == ENOMEM || code == ENFILE || code == EMFILE || code == EINTR ||
                code == EAGAIN;
        } else {
            std::setvbuf(file, buffer.data(), _IOFBF, ScratchBuffer::kSize);
            pcap.reset(pcap_fopen_offline(file, error));
            if (!pcap) {
                refused = std::ferror(file) != 0;
                std::fclose(file);
                file = nullptr;
            }
        }
        if (pcap)
            return;
        VIZ_Debug_Print(diruzid_group(), 0, "[DataEncodingThread::DecodeCallRecording] Failed to open file %s, err %s\n",
                        path, error);
        if (refused)
            throw DecodeError::Unreadable(error);
        throw DecodeError("pcap_open_offline failed: %s\n", error);
    }

    void Close()
    {
        pcap.reset();
        file = nullptr;
    }

    // Whether the stream's reading failed (as opposed to its contents).
    bool ReadFailed() const { return file != nullptr && std::ferror(file) != 0; }
};

// The capture time in milliseconds, modulo 2^32: the decoder compares such
// times only by signed difference.
inline uint32_t PacketTime(const pcap_pkthdr* header)
{
    return static_cast<uint32_t>(header->ts.tv_sec) * 1000u + static_cast<uint32_t>(header->ts.tv_usec / 1000);
}

struct ReadResult {
    uint32_t packets = 0;
    // libpcap's text when the capture could not be read to its end.
    VIZ_String error;
    // The reading stopped at a run of rejected packets with none accepted.
    bool gave_up = false;
    // The stream's read failed (error holds libpcap's text).
    bool read_failed = false;
    // The thread was asked to stop.
    bool stopped = false;
    bool complete() const { return error.empty(); }
};

// Feeds every packet of the capture to the decoder and hands each block to
// write_block; after_packet gets the packet time and its bytes written.
// A read error ends the loop; the result says why.
template <class WriteBlock, class AfterPacket>
ReadResult DecodePackets(const Capture& capture, PacketDecoder& decoder, WriteBlock&& write_block,
                         AfterPacket&& after_packet)
{
    ReadResult result;
    uint32_t& packets = result.packets;
    pcap_t* pcap = capture.pcap.get();
    VIZ_Thread* thread = VIZ_Thread::current();
    pcap_pkthdr* header = nullptr;
    const u_char* data = nullptr;
    int status;
    while ((status = pcap_next_ex(pcap, &header, &data)) >= 1) {
        if (++packets % kStopCheckPackets == 0 && thread != nullptr && thread->stop_requested()) {
            result.stopped = true;
            result.error = "stop requested";
            return result;
        }
        const uint32_t time = PacketTime(header);
        const int length = header->caplen > INT_MAX ? INT_MAX : static_cast<int>(header->caplen);
        uint32_t written = 0;
        for (const uint8_t* block = decoder.ProcessPacket(data, length, time); block != nullptr;
             block = decoder.ProcessPacket(nullptr, length, time)) {
            write_block(block);
            written += PacketDecoder::kBlockBytes;
        }
        after_packet(time, written);
        if (decoder.failure() != nullptr)
            return result;
        if (decoder.accepted_packets() == 0 && decoder.garbage_run() >= kMaxRejectedRun) {
            result.gave_up = true;
            return result;
        }
    }
    // A saved capture ends with PCAP_ERROR_BREAK; anything else broke off.
    if (status != PCAP_ERROR_BREAK) {
        const char* text = status == PCAP_ERROR ? pcap_geterr(pcap) : "no packet returned";
        result.error = text != nullptr && *text != '\0' ? text : "unknown read error";
        result.read_failed = capture.ReadFailed();
    }
    return result;
}

// A capture that had packets of which none was accepted decoded to nothing:
// it is an error, not an empty recording.
void CheckAccepted(const PacketDecoder& decoder, const ReadResult& read)
{
    if (const char* failure = decoder.failure())
        throw DecodeError("%s\n", failure);
    if (read.gave_up)
        throw DecodeError("no packet accepted among the first %u packets\n", read.packets);
    if (read.packets == 0 && read.complete())
        throw DecodeError("capture has no packet\n");
    if (decoder.accepted_packets() == 0 && decoder.rejected_packets() > 0)
        throw DecodeError("none of the capture's %u packets was accepted\n", read.packets);
    if (decoder.dropped_packets() > decoder.accepted_packets() / PacketDecoder::kMaxDropShare)
        throw DecodeError("%u packets or pieces of the capture's %u accepted packets dropped: more audio at once "
                          "than the decoder holds\n",
                          decoder.dropped_packets(), decoder.accepted_packets());
}

// The end of a decode whose output is closed: an error unless the whole
// capture was read and decoded.
void ThrowUnlessDecoded(const PacketDecoder& decoder, const ReadResult& read)
{
    if (read.stopped)
        throw DecodeError::Partial(read.packets, read.error.c_str(), DecodeError::Kind::stopped);
    CheckAccepted(decoder, read);
    if (!read.complete())
        throw DecodeError::Partial(read.packets, read.error.c_str(),
                                   read.read_failed ? DecodeError::Kind::read_error : DecodeError::Kind::damaged);
}

// A decoded capture of which most of a stream's RTP was refused: said at
// level 0, whoever asked for the decode.
CallRecordingResult Verdict(const PacketDecoder& decoder, const VIZ_String& source)
{
    CallRecordingResult result;
    if (const char* refused = decoder.mostly_refused()) {
        result.refused = refused;
        VIZ_Debug_Print(diruzid_group(), 0, "[DataEncodingThread::DecodeCallRecording] %s decoded in part: %s\n",
                        source.c_str(), refused);
    }
    return result;
}

void CheckRoom(uint32_t total, uint32_t limit)
{
    if (total > limit || limit - total < PacketDecoder::kBlockBytes) {
        throw DecodeError("decoded audio exceeds %u bytes\n", limit);
    }
}

} // namespace

CallRecordingResult DecodeCallRecording(const VIZ_String& source, const VIZ_String& destination, bool use_mp3,
                                        int mp3_quality, int mp3_bitrate, const CallRecordingOptions& options)
{
    Capture capture;
    capture.Open(source.c_str());

    VIZ_Smart_Pointer<SoundFileWriter> writer;
    if (use_mp3) {
        writer.reset(new Mp3Writer(destination, mp3_quality, mp3_bitrate, options.lame_library));
    } else {
        writer.reset(new WavWriter(destination));
    }
    std::unique_ptr<PacketDecoder> decoder(new PacketDecoder);

    uint32_t total = 0;
    const ReadResult read = DecodePackets(
        capture, *decoder,
        [&](const uint8_t* block) {
            CheckRoom(total, options.max_output_bytes);
            writer->write(block, PacketDecoder::kBlockBytes);
            total += PacketDecoder::kBlockBytes;
        },
        [](uint32_t time, uint32_t written) {
            VIZ_Debug_Print(diruzid_group(), 5, "[DataEncodingThread::DecodeCallRecording] ptime: %u written: %u\n", time,
                            written);
        });

    if (!read.complete() && !read.stopped) {
        VIZ_Debug_Print(diruzid_group(), 0, "[DataEncodingThread::DecodeCallRecording] read error after %u packets: %s\n",
                        read.packets, read.error.c_str());
    }
    capture.Close();
    VIZ_Debug_Print(diruzid_group(), 2, "[DataEncodingThread::DecodeCallRecording] packets_number: %u written bytes: %u\n",
                    read.packets, total);
    decoder->EndCapture();
    decoder->LogRejectSummary();
    if (read.gave_up)
        VIZ_Debug_Print(diruzid_group(), 0, "[DataEncodingThread::DecodeCallRecording] gave up on %s after %u packets, "
                                            "none accepted\n",
                        source.c_str(), read.packets);
    writer->close();
    writer.release();
    ThrowUnlessDecoded(*decoder, read);
    return Verdict(*decoder, source);
}

VIZ_String TestCapturePath()
{
    const char* env = std::getenv("QVA_TEST_CAPTURE");
    return VIZ_String(env != nullptr && *env != '\0' ? env : kDefaultTestCapture);
}

void DecodeTestCapture()
{
    const VIZ_String source = TestCapturePath();
    Capture capture;
    capture.Open(source.c_str());

    VIZ_String destination = source;
    destination += ".wav";
    WavFile wav;
    wav.Create(destination);
    std::unique_ptr<PacketDecoder> decoder(new PacketDecoder);
    uint32_t total = 0;
    const ReadResult read = DecodePackets(
        capture, *decoder,
        [&](const uint8_t* block) {
            CheckRoom(total, kMaxDecodedBytes);
            wav.Write(block, PacketDecoder::kBlockBytes);
            total += PacketDecoder::kBlockBytes;
        },
        [](uint32_t, uint32_t) {});
    capture.Close();
    decoder->EndCapture();
    decoder->LogRejectSummary();
    wav.Close();
    ThrowUnlessDecoded(*decoder, read);
    Verdict(*decoder, source);
}
