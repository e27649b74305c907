// Adaptive jitter buffer for one RTP stream, behind a small C-style
// interface (cJB_*) and a callback object that owns the stream's memory.
//
// Pieces: the buffer never touches payload bytes. A piece is a handle and a
// signed length: a negative length is a packet (the handle is the owner's
// packet handle, the negated length its size in bytes; counted, split and
// freed through the callback's *Packet operations), a positive length is a
// data piece given by pointer (the length is its sample count; split and
// freed through *Data). Inside the buffer handle -1 means no piece
// (silence); at the cJB_Get20ms/Get10ms/GetN interface no piece is handle 0
// with size 0 and packet sizes are positive byte counts.
//
// Ownership: a piece put into the buffer belongs to it from then on (also
// when the put refuses it: duplicates, late and discontinuous pieces are
// released at once), with one exception: a put that returns -5 (no node
// could be found) leaves the piece with the caller. A piece a get hands out
// belongs to the caller, whatever the get's result: -6 from a 20 ms get can
// come with a first half already handed out. cJB_Destroy releases every
// piece still queued or held.
//
// Units: timestamps, the playout point, delays and the parameters are RTP
// timestamp units (8 kHz samples here). The arrival time is whatever the
// callback's CurrentTime returns and is used unchanged.
//
// Threads: a buffer has no lock of its own; every entry point brackets its
// work with the callback's Lock and Unlock. The instance counter is
// process-wide and atomic.
#pragma once

#include <cstdint>

// The event record given to cJB_CallBack::OnEvent (12 bytes).
struct cJB_Event {
    uint8_t code;
    uint8_t instance;
    uint16_t value16;  // a sequence number or a silence length
    uint32_t value32a; // a timestamp
    uint32_t value32b;
};

enum : uint8_t {
    CJB_EVENT_PUT = 0,
    CJB_EVENT_PLAYED = 1,
    CJB_EVENT_GAP_SILENCE = 2,
    CJB_EVENT_IDLE_SILENCE = 3,
    CJB_EVENT_CATCH_UP_DROP = 4,
    CJB_EVENT_OVERFLOW_DROP = 5,
    CJB_EVENT_LATE_DROP = 6,
    CJB_EVENT_DISCONTINUITY_DROP = 7,
    CJB_EVENT_DISCONTINUITY = 8,
    CJB_EVENT_BASELINE_RESET = 9,
    CJB_EVENT_TARGET = 10,
    CJB_EVENT_PEAK = 11,
    CJB_EVENT_NO_NODE = 12,
    CJB_EVENT_DUPLICATE = 13,
};

// Results.
enum : int {
    CJB_OK = 0,
    CJB_BAD_INDEX = -2,
    CJB_BAD_VALUE = -3,
    CJB_NO_NODE = -5,
    CJB_BAD_PIECE = -6,
};

// Parameter indices with a role (0, 3, 5, 6 and 7 are kept but unused).
enum : int {
    CJB_PARAM_START_DELAY = 1,
    CJB_PARAM_IDLE_OFFSET = 2,
    CJB_PARAM_DRIFT_DIVISOR = 4,
    CJB_PARAM_TARGET_STEP = 8,
    CJB_PARAM_SMALL_STEP = 9,
    CJB_PARAM_SMALL_STEP_MARGIN = 10,
    CJB_PARAM_DECAY_DIVISOR = 11,
    CJB_PARAM_TS_JUMP = 12,
    CJB_PARAM_SEQ_JUMP = 13,
    CJB_PARAM_CATCH_UP_MARGIN = 14,
    CJB_PARAM_NO_CATCH_UP = 15,
    CJB_PARAMS = 16,
};

// Statistics words, in order.
enum : int {
    CJB_STAT_PUTS = 0,
    CJB_STAT_REORDERED = 1,
    CJB_STAT_GAPS = 2,
    CJB_STAT_OVERFLOW_DROPS = 3,
    CJB_STAT_DISCONTINUITY_DROPS = 4,
    CJB_STAT_LATE_DROPS = 5,
    CJB_STAT_CATCH_UP_DROPS = 6,
    CJB_STAT_IDLE_GETS = 7,
    CJB_STAT_WAITING_GETS = 8,
    CJB_STAT_PLAYED = 9,
    CJB_STAT_MISALIGNED_GAPS = 10,
    CJB_STAT_CURRENT_DELAY = 11,
    CJB_STATS = 12,
};

// The owner of a buffer's pieces and its clock. The operations are in this
// order on purpose (the order of the owner's table of operations); only
// CurrentTime must be given. The destructor is not virtual: a buffer never
// deletes its callback.
class cJB_CallBack {
public:
    // Taken around every entry point.
    virtual void Lock() {}
    virtual void Unlock() {}
    // The arrival clock.
    virtual uint32_t CurrentTime() = 0;
    virtual void FreeData(void* data) { (void)data; }
    virtual void FreePacket(intptr_t handle, int size)
    {
        (void)handle;
        (void)size;
    }
    // Samples held by a packet of size bytes.
    virtual int PacketSamples(intptr_t handle, int size)
    {
        (void)handle;
        (void)size;
        return 0;
    }
    // Splits a data piece after samples; the parts' lengths follow from it.
    virtual bool SplitData(void* data, void** first, void** second, int samples)
    {
        (void)data;
        (void)first;
        (void)second;
        (void)samples;
        return false;
    }
    // Splits a packet after samples into two new packets; the packet itself
    // stays the buffer's to release.
    virtual bool SplitPacket(intptr_t handle, int size, intptr_t* first, int* first_size, intptr_t* second,
                             int* second_size, int samples)
    {
        (void)handle;
        (void)size;
        (void)first;
        (void)first_size;
        (void)second;
        (void)second_size;
        (void)samples;
        return false;
    }
    // Reserved; never called.
    virtual int SpareData(void*, void*, void*, int) { return -1; }
    virtual int SparePacket(intptr_t, int, void*, void*, void*, int) { return -1; }
    virtual void SpareHook() {}
    virtual void OnEvent(const cJB_Event* event) { (void)event; }

protected:
    cJB_CallBack() = default;
    ~cJB_CallBack() = default;
    cJB_CallBack(const cJB_CallBack&) = default;
    cJB_CallBack& operator=(const cJB_CallBack&) = default;
};

struct cJB;

// A new buffer with node_count node slots, default parameters, waiting for
// its first packet; null when memory runs out.
cJB* cJB_Create(cJB_CallBack* callback, int node_count);
// Releases every queued piece and the held piece, then frees the buffer.
void cJB_Destroy(cJB* jb);

int cJB_SetParam(cJB* jb, int index, int32_t value);
// The value, or -2 for an index above 15.
int32_t cJB_GetParam(cJB* jb, int index);
int cJB_SetParams(cJB* jb, const int32_t values[CJB_PARAMS]);
int cJB_GetParams(cJB* jb, int32_t values[CJB_PARAMS]);
// Forgets every node (the caller has released the queued pieces) and the
// held piece, and starts over as after creation; parameters stay.
int cJB_Reset(cJB* jb);
int cJB_EnableEvents(cJB* jb, bool on);
int cJB_SetEventMask(cJB* jb, uint32_t mask);

// Puts a packet of size bytes; the arrival time is the callback's clock.
int cJB_PutPacket(cJB* jb, intptr_t handle, uint32_t timestamp, uint16_t sequence, int negated_size);
// Puts an RTP packet by pointer, reading its sequence number and timestamp.
int cJB_PutData(cJB* jb, const uint8_t* rtp_packet, int size);

// The next 20 ms as two halves. When one piece covers both halves the
// second handle equals the first and second_size is left as it was.
int cJB_Get20ms(cJB* jb, intptr_t* first, intptr_t* second, int* first_size, int* second_size);
int cJB_Get10ms(cJB* jb, intptr_t* handle, int* size);
// One piece or silence (handle 0, size n) at the playout point.
int cJB_GetN(cJB* jb, intptr_t* handle, int* size, int n);
int32_t cJB_CurrentDelay(cJB* jb);

// The same gets in the buffer's own form: handle -1 for none, packet sizes
// negative.
int cJB_Get20msHandles(cJB* jb, intptr_t* first, intptr_t* second);
int cJB_Get10msHandle(cJB* jb, intptr_t* handle);
int cJB_GetNRaw(cJB* jb, intptr_t* handle, int* size, int n);
// Take and release the lock; reserved.
int cJB_Spare0(cJB* jb);
int cJB_Spare1(cJB* jb);

// Copies the twelve statistics words.
int cJB_GetStatistics(cJB* jb, int32_t statistics[CJB_STATS]);
// Play state: 0 idle, 1 waiting, 2 playing.
int cJB_PlayState(cJB* jb);
uint32_t cJB_PlayoutPoint(cJB* jb);
int32_t cJB_TargetDelay(cJB* jb);
// Pieces queued, plus one for a held piece.
int cJB_PieceCount(cJB* jb);
