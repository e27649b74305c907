#include "engine/decoding/jitter_buffer.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

constexpr intptr_t kNoPiece = -1;

enum : int { kIdle = 0,
             kWaiting = 1,
             kPlaying = 2 };

constexpr int32_t kDefaultParams[CJB_PARAMS] = {800, 320, 0, 2400, 240, 2400, 2400, 768,
                                                160, 8, 320, 240, 3200, 20, 320, 0};

constexpr int32_t kMinDivisor = 8;
constexpr int32_t kMaxDivisor = 524287;

// Creations so far; the low 8 bits name a buffer in its events. Buffers are
// created by several decode workers at once.
std::atomic<uint16_t> g_instances{0};

// Signed serial-number differences. The arithmetic wraps on purpose:
// timestamps and sequence numbers are compared modulo 2^32 and 2^16.
inline int32_t Diff32(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b); }
inline int16_t Diff16(uint16_t a, uint16_t b) { return static_cast<int16_t>(static_cast<uint16_t>(a - b)); }

// About 2^19 / divisor, in 1/65536 units of a sample per eight samples.
inline int32_t Factor(int32_t divisor) { return static_cast<int32_t>(((int64_t{1} << 31) / divisor + 2048) >> 12); }

struct Node {
    Node* next;
    Node* prev;
    intptr_t handle;
    int16_t length;
    uint16_t sequence;
    uint32_t timestamp;
    uint32_t arrival;
};

struct Piece {
    intptr_t handle = kNoPiece;
    int length = 0;
};

} // namespace

struct cJB {
    uint8_t instance = 0;
    cJB_CallBack* callback = nullptr;

    Node* pool = nullptr;
    int pool_size = 0;
    int pool_used = 0;
    Node* free_list = nullptr;

    Node* head = nullptr;
    Node* tail = nullptr;

    int32_t params[CJB_PARAMS] = {};
    int32_t r4 = 0;
    int32_t r11 = 0;

    bool resync_pending = true;
    int play_state = kIdle;
    uint32_t playout = 0;
    uint32_t previous_ts = 0;
    uint32_t baseline_update_ts = 0;
    uint16_t last_sequence = 0;

    int32_t baseline = 0;
    uint32_t baseline_fraction = 0;
    int32_t peak = 0;
    int32_t spikes = 0;
    int32_t target = 0;
    uint32_t target_fraction = 0;

    bool duplicate = false;
    bool out_of_order = false;

    Piece held;

    int32_t stats[CJB_STATS] = {};

    bool events_on = false;
    uint32_t event_mask = 0xFFFFFFFFu;

    // --- helpers --------------------------------------------------------

    void Event(uint8_t code, uint16_t value16, uint32_t a, uint32_t b)
    {
        if (!events_on || (event_mask & (1u << code)) == 0)
            return;
        cJB_Event e{code, instance, value16, a, b};
        callback->OnEvent(&e);
    }
    bool EventWanted(uint8_t code) const { return events_on && (event_mask & (1u << code)) != 0; }
    // Events whose last value is the current time ask the clock only when
    // they are reported.
    void EventNow(uint8_t code, uint16_t value16, uint32_t a)
    {
        if (EventWanted(code))
            Event(code, value16, a, callback->CurrentTime());
    }

    void Release(intptr_t handle, int length)
    {
        if (handle == kNoPiece)
            return;
        if (length < 0) {
            callback->FreePacket(handle, -length);
        } else {
            callback->FreeData(reinterpret_cast<void*>(handle));
        }
    }
    void Release(const Piece& p) { Release(p.handle, p.length); }

    int Samples(const Piece& p)
    {
        if (p.length < 0)
            return callback->PacketSamples(p.handle, -p.length);
        return p.length;
    }

    void ResetState()
    {
        head = tail = nullptr;
        free_list = nullptr;
        pool_used = 0;
        resync_pending = true;
        play_state = kIdle;
        target = params[CJB_PARAM_TARGET_STEP];
        target_fraction = 0;
        held = Piece{};
        std::memset(stats, 0, sizeof(stats));
    }

    Node* TakeNode()
    {
        if (free_list != nullptr) {
            Node* n = free_list;
            free_list = n->next;
            return n;
        }
        if (pool_used < pool_size)
            return &pool[pool_used++];
        return nullptr;
    }
    void ReturnNode(Node* n)
    {
        n->next = free_list;
        n->prev = nullptr;
        free_list = n;
    }
    void Unlink(Node* n)
    {
        if (n->prev != nullptr)
            n->prev->next = n->next;
        else
            head = n->next;
        if (n->next != nullptr)
            n->next->prev = n->prev;
        else
            tail = n->prev;
    }
    // Unlinks the node and gives it back to the free list.
    void Drop(Node* n)
    {
        Unlink(n);
        ReturnNode(n);
    }

    // Queues the piece in timestamp order; null when no node was free or the
    // piece is a duplicate (then already released).
    Node* Enqueue(intptr_t handle, uint32_t ts, uint16_t seq, int length, uint32_t arrival)
    {
        out_of_order = false;
        Node* node = TakeNode();
        if (node == nullptr) {
            duplicate = false;
            return nullptr;
        }
        *node = Node{nullptr, nullptr, handle, static_cast<int16_t>(length), seq, ts, arrival};
        if (head == nullptr) {
            head = tail = node;
            return node;
        }
        if (Diff32(ts, tail->timestamp) <= 0 || (static_cast<uint16_t>(seq - tail->sequence) & 0x8000) != 0) {
            out_of_order = true;
            Node* at = tail;
            while (at != nullptr &&
                   (Diff32(ts, at->timestamp) < 0 || (ts == at->timestamp && Diff16(seq, at->sequence) < 0))) {
                at = at->prev;
            }
            if (at != nullptr && at->timestamp == ts && at->sequence == seq) {
                duplicate = true;
                Release(handle, length);
                ReturnNode(node);
                return nullptr;
            }
            if (at == nullptr) {
                node->next = head;
                head->prev = node;
                head = node;
            } else {
                node->prev = at;
                node->next = at->next;
                if (at->next != nullptr)
                    at->next->prev = node;
                else
                    tail = node;
                at->next = node;
            }
            return node;
        }
        node->prev = tail;
        tail->next = node;
        tail = node;
        return node;
    }

    void CatchUp(Node* just_put)
    {
        const uint32_t a = just_put->timestamp;
        Node* stop = nullptr;
        int32_t c = 0;
        int32_t d = 0;
        int passed = 0;
        for (Node* n = head; n != nullptr; n = n->next) {
            d = Diff32(n->timestamp + static_cast<uint32_t>(target), a);
            if (d >= 0) {
                stop = n;
                break;
            }
            c = d;
            ++passed;
        }
        Node* chosen;
        if (stop == nullptr) {
            chosen = just_put;
        } else if (c + d >= 0 && stop->prev != nullptr) {
            chosen = stop->prev;
            --passed;
        } else {
            chosen = stop;
        }
        stats[CJB_STAT_CATCH_UP_DROPS] += passed;
        while (head != chosen) {
            Node* n = head;
            EventNow(CJB_EVENT_CATCH_UP_DROP, n->sequence, n->timestamp);
            Release(n->handle, n->length);
            Drop(n);
        }
        playout = chosen->timestamp;
    }

    int Put(intptr_t handle, uint32_t ts, uint16_t seq, int length, uint32_t arrival)
    {
        ++stats[CJB_STAT_PUTS];
        Event(CJB_EVENT_PUT, seq, ts, arrival);

        Node* node = Enqueue(handle, ts, seq, length, arrival);
        if (node == nullptr && !duplicate) {
            // No node was free: the oldest piece makes room.
            if (head == nullptr)
                return CJB_NO_NODE;
            DropOldest();
            node = Enqueue(handle, ts, seq, length, arrival);
        }
        if (node == nullptr) {
            if (!duplicate) {
                EventNow(CJB_EVENT_NO_NODE, 0, 0);
                return CJB_NO_NODE;
            }
            EventNow(CJB_EVENT_DUPLICATE, seq, ts);
            return CJB_OK;
        }
        if (DroppedAsDiscontinuous(node, Piece{handle, length}, arrival))
            return CJB_OK;
        if (resync_pending) {
            Resync(ts, seq, arrival);
            return CJB_OK;
        }
        if (out_of_order) {
            ++stats[CJB_STAT_REORDERED];
            if (Diff32(ts, playout) < 0) {
                Event(CJB_EVENT_LATE_DROP, seq, ts, arrival);
                Release(handle, length);
                Drop(node);
                ++stats[CJB_STAT_LATE_DROPS];
            }
            return CJB_OK;
        }

        last_sequence = seq;
        TrackDelay(node, arrival);
        previous_ts = ts;

        if (play_state == kIdle) {
            play_state = kWaiting;
            if (Diff32(playout, ts) > 0)
                playout = ts;
            playout -= static_cast<uint32_t>(params[CJB_PARAM_IDLE_OFFSET]);
        }
        return CJB_OK;
    }

    // The oldest queued piece released; playout moves to the next one.
    void DropOldest()
    {
        Node* oldest = head;
        EventNow(CJB_EVENT_OVERFLOW_DROP, oldest->sequence, oldest->timestamp);
        Release(oldest->handle, oldest->length);
        Drop(oldest);
        if (head != nullptr)
            playout = head->timestamp;
        ++stats[CJB_STAT_OVERFLOW_DROPS];
    }

    // A jump against the neighbour in the queue, or against the last
    // in-order put when the piece is alone: the piece is dropped while
    // others are queued, else the stream is resynchronised on it. True when
    // it was dropped (piece is what the put was given).
    bool DroppedAsDiscontinuous(Node* node, const Piece& piece, uint32_t arrival)
    {
        const uint32_t ts = node->timestamp;
        const uint16_t seq = node->sequence;
        uint32_t ref_ts;
        uint16_t ref_seq;
        if (node->prev != nullptr) {
            ref_ts = node->prev->timestamp;
            ref_seq = node->prev->sequence;
        } else if (node->next != nullptr) {
            ref_ts = node->next->timestamp;
            ref_seq = node->next->sequence;
        } else {
            ref_ts = previous_ts;
            ref_seq = last_sequence;
        }
        const int64_t ts_jump = Diff32(ts, ref_ts);
        const int32_t seq_jump = Diff16(seq, ref_seq);
        const bool discontinuous = (ts_jump < 0 ? -ts_jump : ts_jump) > params[CJB_PARAM_TS_JUMP] ||
            (seq_jump < 0 ? -seq_jump : seq_jump) > params[CJB_PARAM_SEQ_JUMP];
        if (!discontinuous || resync_pending)
            return false;
        EventNow(CJB_EVENT_DISCONTINUITY, 0, 0);
        if (head == tail) {
            resync_pending = true;
            return false;
        }
        Event(CJB_EVENT_DISCONTINUITY_DROP, seq, ts, arrival);
        Release(piece);
        Drop(node);
        ++stats[CJB_STAT_DISCONTINUITY_DROPS];
        return true;
    }

    // The stream starts anew at this piece: the baseline, the peaks and the
    // target reset, and playout waits the start delay.
    void Resync(uint32_t ts, uint16_t seq, uint32_t arrival)
    {
        resync_pending = false;
        previous_ts = ts;
        baseline_update_ts = ts;
        baseline = static_cast<int32_t>(arrival - ts);
        baseline_fraction = 0;
        spikes = 0;
        peak = 0;
        play_state = kWaiting;
        playout = ts - static_cast<uint32_t>(params[CJB_PARAM_START_DELAY]);
        target = params[CJB_PARAM_START_DELAY];
        target_fraction = 0xFFFF;
        last_sequence = seq;
    }

    // An in-order piece's delay: above the baseline it drifts the baseline
    // and may raise the peak; at or below it the baseline resets and the
    // target adapts to the peak seen since the last reset.
    void TrackDelay(Node* node, uint32_t arrival)
    {
        const uint32_t ts = node->timestamp;
        const int32_t excess = static_cast<int32_t>(arrival - ts - static_cast<uint32_t>(baseline));
        if (excess > 0) {
            const int32_t fraction = static_cast<int32_t>(
                static_cast<int64_t>(baseline_fraction) + static_cast<int64_t>(Diff32(ts, previous_ts) >> 3) * r4);
            baseline = static_cast<int32_t>(static_cast<uint32_t>(baseline) + static_cast<uint32_t>(fraction >> 16));
            baseline_fraction = static_cast<uint32_t>(fraction) & 0xFFFF;
            if (Diff32(static_cast<uint32_t>(excess), static_cast<uint32_t>(peak)) > 0) {
                if (excess > 80)
                    ++spikes;
                peak = excess;
            }
            return;
        }
        baseline = static_cast<int32_t>(arrival - ts);
        baseline_fraction = 0;
        Event(CJB_EVENT_BASELINE_RESET, node->sequence, ts, ts - playout);
        Event(CJB_EVENT_PEAK, node->sequence, ts, static_cast<uint32_t>(peak));
        AdaptTarget(node);
        baseline_update_ts = ts;
        spikes = 0;
        peak = 0;
    }

    // The target delay follows the peak: up a step (a small one near it),
    // else it decays; a playing stream too far behind it catches up.
    void AdaptTarget(Node* node)
    {
        const uint32_t ts = node->timestamp;
        if (target < peak) {
            target += params[CJB_PARAM_TARGET_STEP];
            target_fraction = 0xFFFF;
        } else if (target - params[CJB_PARAM_SMALL_STEP_MARGIN] < peak) {
            target += params[CJB_PARAM_SMALL_STEP];
            target_fraction = 0xFFFF;
        } else {
            const int32_t o = static_cast<int32_t>(static_cast<int64_t>(target_fraction) -
                                                   static_cast<int64_t>(Diff32(ts, baseline_update_ts) >> 3) * r11);
            target += o >> 16;
            target_fraction = static_cast<uint32_t>(o) & 0xFFFF;
        }
        Event(CJB_EVENT_TARGET, node->sequence, ts, static_cast<uint32_t>(target));
        if (play_state == kPlaying) {
            const int32_t delay = Diff32(ts, playout);
            stats[CJB_STAT_CURRENT_DELAY] = delay;
            if (static_cast<int64_t>(target) + params[CJB_PARAM_CATCH_UP_MARGIN] < delay &&
                params[CJB_PARAM_NO_CATCH_UP] == 0) {
                CatchUp(node);
            }
        }
    }

    // The core get: one piece or silence of n at the playout point.
    int GetN(int n, Piece& out)
    {
        out = Piece{};
        if (play_state == kWaiting) {
            if (head == nullptr || head->timestamp != playout) {
                ++stats[CJB_STAT_WAITING_GETS];
                out.length = n;
                EventNow(CJB_EVENT_IDLE_SILENCE, static_cast<uint16_t>(n), 0);
                const uint32_t next = playout + static_cast<uint32_t>(n);
                playout = (head != nullptr && Diff32(head->timestamp, next) < 0) ? head->timestamp : next;
                return CJB_OK;
            }
            play_state = kPlaying;
        }
        if (play_state == kPlaying && head == nullptr)
            play_state = kIdle; // cannot happen; stay defined
        if (play_state == kIdle) {
            ++stats[CJB_STAT_IDLE_GETS];
            out.length = n;
            playout += static_cast<uint32_t>(n);
            EventNow(CJB_EVENT_IDLE_SILENCE, static_cast<uint16_t>(n), 0);
            return CJB_OK;
        }

        if (head->timestamp == playout) {
            ++stats[CJB_STAT_PLAYED];
            Node* h = head;
            Piece p{h->handle, h->length};
            const int samples = p.length == 0 ? 0 : Samples(p);
            const uint16_t seq = h->sequence;
            const uint32_t ts = h->timestamp;
            Drop(h);
            if (head == nullptr)
                play_state = kIdle;
            if (samples <= 0) {
                Release(p);
                return CJB_BAD_PIECE;
            }
            playout += static_cast<uint32_t>(samples);
            EventNow(CJB_EVENT_PLAYED, seq, ts);
            out = p;
            return CJB_OK;
        }

        ++stats[CJB_STAT_GAPS];
        const int32_t diff = Diff32(head->timestamp, playout);
        int silence;
        if (diff >= n) {
            playout += static_cast<uint32_t>(n);
            silence = n;
        } else if (diff == 80) {
            playout = head->timestamp;
            silence = 80;
        } else {
            ++stats[CJB_STAT_MISALIGNED_GAPS];
            playout = head->timestamp;
            silence = diff < 80 ? 80 : n;
        }
        out.length = silence;
        EventNow(CJB_EVENT_GAP_SILENCE, static_cast<uint16_t>(silence), 0);
        return CJB_OK;
    }

    // Splits p after samples; on success p is released and the parts given.
    bool Split(const Piece& p, int samples, Piece& first, Piece& second)
    {
        if (p.length < 0) {
            intptr_t h1 = 0, h2 = 0;
            int s1 = 0, s2 = 0;
            if (!callback->SplitPacket(p.handle, -p.length, &h1, &s1, &h2, &s2, samples))
                return false;
            first = Piece{h1, -s1};
            second = Piece{h2, -s2};
        } else {
            void* d1 = nullptr;
            void* d2 = nullptr;
            if (!callback->SplitData(reinterpret_cast<void*>(p.handle), &d1, &d2, samples))
                return false;
            first = Piece{reinterpret_cast<intptr_t>(d1), samples};
            second = Piece{reinterpret_cast<intptr_t>(d2), p.length - samples};
        }
        Release(p);
        return true;
    }

    // Both halves are set before any return, to what the caller then owns.
    int Get10(Piece& out)
    {
        out = Piece{};
        Piece p;
        if (held.handle != kNoPiece) {
            p = held;
            held = Piece{};
        } else {
            const int r = GetN(80, p);
            if (r != CJB_OK)
                return r;
        }
        const int samples = p.handle == kNoPiece ? p.length : Samples(p);
        if (samples == 80) {
            out = p;
            return CJB_OK;
        }
        if (samples < 80) {
            Release(p);
            return CJB_BAD_PIECE;
        }
        Piece rest;
        if (!Split(p, 80, out, rest)) {
            Release(p);
            return CJB_BAD_PIECE;
        }
        held = rest;
        return CJB_OK;
    }

    int Get20(Piece& first, Piece& second)
    {
        first = Piece{};
        second = Piece{};
        Piece p;
        if (held.handle != kNoPiece) {
            p = held;
            held = Piece{};
        } else {
            const int r = GetN(160, p);
            if (r != CJB_OK)
                return r;
        }
        const int samples = p.handle == kNoPiece ? p.length : Samples(p);
        if (samples == 160) {
            first = second = p;
            return CJB_OK;
        }
        if (samples < 160) {
            if (samples == 80) {
                first = p;
                return Get10(second);
            }
            Release(p);
            return CJB_BAD_PIECE;
        }
        Piece rest;
        if (!Split(p, 160, first, rest)) {
            Release(p);
            return CJB_BAD_PIECE;
        }
        second = first;
        held = rest;
        return CJB_OK;
    }

    void ReleaseAll()
    {
        for (Node* n = head; n != nullptr; n = n->next)
            Release(n->handle, n->length);
        head = tail = nullptr;
        Release(held);
        held = Piece{};
    }
};

namespace {

// The caller's form of a piece: handle 0 for none, sizes positive.
void External(const Piece& p, intptr_t* handle, int* size)
{
    if (p.handle == kNoPiece) {
        *handle = 0;
        *size = 0;
    } else {
        *handle = p.handle;
        *size = p.length < 0 ? -p.length : p.length;
    }
}

class Locked {
public:
    explicit Locked(cJB* jb) : cb_(jb->callback) { cb_->Lock(); }
    ~Locked() { cb_->Unlock(); }
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;

private:
    cJB_CallBack* cb_;
};

} // namespace

cJB* cJB_Create(cJB_CallBack* callback, int node_count)
{
    if (callback == nullptr || node_count < 0)
        return nullptr;
    callback->Lock();
    cJB* jb = new (std::nothrow) cJB;
    if (jb != nullptr && node_count > 0) {
        jb->pool = new (std::nothrow) Node[node_count];
        if (jb->pool == nullptr) {
            delete jb;
            jb = nullptr;
        }
    }
    if (jb != nullptr) {
        jb->instance = static_cast<uint8_t>(g_instances.fetch_add(1, std::memory_order_relaxed) + 1);
        jb->callback = callback;
        jb->pool_size = node_count;
        std::memcpy(jb->params, kDefaultParams, sizeof(kDefaultParams));
        jb->r4 = Factor(jb->params[CJB_PARAM_DRIFT_DIVISOR]);
        jb->r11 = Factor(jb->params[CJB_PARAM_DECAY_DIVISOR]);
        jb->ResetState();
    }
    callback->Unlock();
    return jb;
}

void cJB_Destroy(cJB* jb)
{
    if (jb == nullptr)
        return;
    cJB_CallBack* cb = jb->callback;
    cb->Lock();
    jb->ReleaseAll();
    delete[] jb->pool;
    delete jb;
    cb->Unlock();
}

int cJB_SetParam(cJB* jb, int index, int32_t value)
{
    Locked l(jb);
    if (index < 0 || index >= CJB_PARAMS)
        return CJB_BAD_INDEX;
    if (value < 0)
        return CJB_BAD_VALUE;
    if ((index == CJB_PARAM_DRIFT_DIVISOR || index == CJB_PARAM_DECAY_DIVISOR) &&
        (value < kMinDivisor || value > kMaxDivisor)) {
        return CJB_BAD_VALUE;
    }
    jb->params[index] = value;
    if (index == CJB_PARAM_DRIFT_DIVISOR)
        jb->r4 = Factor(value);
    if (index == CJB_PARAM_DECAY_DIVISOR)
        jb->r11 = Factor(value);
    return CJB_OK;
}

int32_t cJB_GetParam(cJB* jb, int index)
{
    Locked l(jb);
    if (index < 0 || index >= CJB_PARAMS)
        return CJB_BAD_INDEX;
    return jb->params[index];
}

int cJB_SetParams(cJB* jb, const int32_t values[CJB_PARAMS])
{
    for (int i = 0; i < CJB_PARAMS; ++i) {
        const int r = cJB_SetParam(jb, i, values[i]);
        if (r != CJB_OK)
            return r;
    }
    return CJB_OK;
}

int cJB_GetParams(cJB* jb, int32_t values[CJB_PARAMS])
{
    Locked l(jb);
    std::memcpy(values, jb->params, sizeof(jb->params));
    return CJB_OK;
}

int cJB_Reset(cJB* jb)
{
    Locked l(jb);
    jb->ResetState();
    return CJB_OK;
}

int cJB_EnableEvents(cJB* jb, bool on)
{
    Locked l(jb);
    jb->events_on = on;
    return CJB_OK;
}

int cJB_SetEventMask(cJB* jb, uint32_t mask)
{
    Locked l(jb);
    jb->event_mask = mask;
    return CJB_OK;
}

int cJB_PutPacket(cJB* jb, intptr_t handle, uint32_t timestamp, uint16_t sequence, int negated_size)
{
    Locked l(jb);
    return jb->Put(handle, timestamp, sequence, negated_size, jb->callback->CurrentTime());
}

int cJB_PutData(cJB* jb, const uint8_t* rtp_packet, int size)
{
    Locked l(jb);
    const uint16_t seq = static_cast<uint16_t>((rtp_packet[2] << 8) | rtp_packet[3]);
    const uint32_t ts = (uint32_t{rtp_packet[4]} << 24) | (uint32_t{rtp_packet[5]} << 16) |
        (uint32_t{rtp_packet[6]} << 8) | rtp_packet[7];
    return jb->Put(reinterpret_cast<intptr_t>(rtp_packet), ts, seq, -size, jb->callback->CurrentTime());
}

int cJB_Get20ms(cJB* jb, intptr_t* first, intptr_t* second, int* first_size, int* second_size)
{
    Locked l(jb);
    Piece a, b;
    const int r = jb->Get20(a, b);
    External(a, first, first_size);
    if (b.handle == a.handle && b.length == a.length) {
        *second = *first;
    } else {
        External(b, second, second_size);
    }
    return r;
}

int cJB_Get10ms(cJB* jb, intptr_t* handle, int* size)
{
    Locked l(jb);
    Piece p;
    const int r = jb->Get10(p);
    External(p, handle, size);
    return r;
}

int cJB_GetN(cJB* jb, intptr_t* handle, int* size, int n)
{
    Locked l(jb);
    Piece p;
    const int r = jb->GetN(n, p);
    if (p.handle == kNoPiece && r == CJB_OK) {
        *handle = 0;
        *size = n;
    } else {
        External(p, handle, size);
    }
    return r;
}

int32_t cJB_CurrentDelay(cJB* jb)
{
    Locked l(jb);
    return jb->stats[CJB_STAT_CURRENT_DELAY];
}

int cJB_Get20msHandles(cJB* jb, intptr_t* first, intptr_t* second)
{
    Locked l(jb);
    Piece a, b;
    const int r = jb->Get20(a, b);
    *first = a.handle;
    *second = b.handle;
    return r;
}

int cJB_Get10msHandle(cJB* jb, intptr_t* handle)
{
    Locked l(jb);
    Piece p;
    const int r = jb->Get10(p);
    *handle = p.handle;
    return r;
}

int cJB_GetNRaw(cJB* jb, intptr_t* handle, int* size, int n)
{
    Locked l(jb);
    Piece p;
    const int r = jb->GetN(n, p);
    *handle = p.handle;
    *size = p.length;
    return r;
}

int cJB_Spare0(cJB* jb)
{
    Locked l(jb);
    return CJB_OK;
}

int cJB_Spare1(cJB* jb)
{
    Locked l(jb);
    return CJB_OK;
}

int cJB_GetStatistics(cJB* jb, int32_t statistics[CJB_STATS])
{
    Locked l(jb);
    std::memcpy(statistics, jb->stats, sizeof(jb->stats));
    return CJB_OK;
}

int cJB_PlayState(cJB* jb)
{
    Locked l(jb);
    return jb->play_state;
}

uint32_t cJB_PlayoutPoint(cJB* jb)
{
    Locked l(jb);
    return jb->playout;
}

int32_t cJB_TargetDelay(cJB* jb)
{
    Locked l(jb);
    return jb->target;
}

int cJB_PieceCount(cJB* jb)
{
    Locked l(jb);
    int count = jb->held.handle != kNoPiece ? 1 : 0;
    for (Node* n = jb->head; n != nullptr; n = n->next)
        ++count;
    return count;
}
