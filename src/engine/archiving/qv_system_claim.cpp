#include "engine/archiving/qv_system_claim.h"

#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <random>

#include "engine/database/claim_rows.h"
#include "engine/storage/storage_log.h"
#include "viz/viz_thread.h"

namespace {

// A text cut to at most bytes, never inside a UTF-8 sequence.
std::string Bounded(const std::string& text, size_t bytes)
{
    if (text.size() <= bytes)
        return text;
    size_t end = bytes;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xc0) == 0x80)
        --end;
    return text.substr(0, end);
}

std::string NewToken()
{
    std::random_device random;
    const uint64_t value = (uint64_t(random()) << 32) ^ random();
    char token[48];
    std::snprintf(token, sizeof token, "%ld-%016" PRIx64, long(::getpid()), value);
    return token;
}

} // namespace

class QvSystemClaim::Keeper : public VIZ_Thread {
public:
    explicit Keeper(QvSystemClaim& claim) : VIZ_Thread("claim"), claim_(claim) {}
    void execute() override
    {
        while (!stop_requested()) {
            claim_.Round();
            VIZ_WaitFor(stop_event(), claim_.timing_.beat_ms);
        }
    }

private:
    QvSystemClaim& claim_;
};

QvSystemClaim::QvSystemClaim(const IndexPlace& index, const t_ip_address& system, const std::string& root,
                             Timing timing)
    : index_(index), system_(SystemKey(system)), root_(Bounded(root, 1024)), self_(Bounded(Self(), 255)),
      token_(NewToken()), timing_(timing)
{
}

QvSystemClaim::~QvSystemClaim()
{
    if (keeper_) {
        keeper_->stop_and_wait();
        keeper_.reset();
    }
    bool own;
    {
        std::lock_guard<std::mutex> hold(lock_);
        own = own_;
    }
    if (!own || !rows_)
        return;
    // The claim goes with its holder: a waiting archiver takes the system
    // on at its next round. A row that stays (the index out of reach) is
    // taken over once it is stale.
    try {
        rows_->Delete(system_, token_);
    } catch (const VIZ_Exception& e) {
        VIZ_Debug_Print(diruzid_group(), 1, "[QvSystemClaim] the claim of %s stays until it is stale: %s\n",
                        system_.c_str(), e.message().c_str());
    }
}

std::string QvSystemClaim::Where() const { return "the claims of ODBC source " + index_.odbc_source; }

bool QvSystemClaim::Take()
{
    std::unique_lock<std::mutex> hold(lock_);
    if (!keeper_) {
        keeper_ = std::make_unique<Keeper>(*this);
        keeper_->start();
    }
    // The first answer comes from the keeper's first round; a round that
    // takes longer (a slow connection) is answered at the next try.
    round_done_.wait_for(hold, std::chrono::milliseconds(timing_.beat_ms), [this] { return rounds_ > 0; });
    const auto since_renewal = Clock::now() - renewed_;
    if (own_ && since_renewal < std::chrono::milliseconds(timing_.hold_ms))
        return true;
    if (rounds_ > 0 && !failure_text_.empty()) {
        // The index is out of reach: the lock of the root alone keeps the
        // system to one archiver meanwhile. Its records do not wait on the
        // QV system for the index, which may have to discard them when its
        // own room runs out; a record stored twice is found by the index.
        holder_.clear();
        holder_root_.clear();
        failure_ = failure_text_;
        return true;
    }
    holder_ = own_ ? std::string() : other_;
    holder_root_ = own_ ? std::string() : other_root_;
    if (own_)
        failure_ = "the claim of this QV system in the index was not renewed for " +
            std::to_string(std::chrono::duration_cast<std::chrono::seconds>(since_renewal).count()) + " s";
    else if (rounds_ == 0)
        failure_ = "the claim of this QV system in the index is not known yet";
    else if (other_.empty() && failure_text_.empty())
        failure_ = "the claim of this QV system in the index is being decided";
    else
        failure_ = failure_text_;
    return false;
}

void QvSystemClaim::Round()
{
    try {
        if (!rows_)
            Connect();
        bool own;
        {
            std::lock_guard<std::mutex> hold(lock_);
            own = own_;
        }
        if (own)
            Renew();
        else
            TakeOrWatch();
        SetFailure(std::string());
    } catch (const ClaimRows::Beaten&) {
        // Of two archivers that change the row at once, one loses: it tries
        // again at the next round.
        VIZ_Debug_Print(diruzid_group(), 2, "[QvSystemClaim] %s: another archiver came first\n", system_.c_str());
    } catch (const VIZ_Exception& e) {
        rows_.reset();
        SetFailure("the index could not be reached to claim this QV system: " + std::string(e.message().c_str()));
    }
    {
        std::lock_guard<std::mutex> hold(lock_);
        ++rounds_;
    }
    round_done_.notify_all();
}

void QvSystemClaim::Connect()
{
    rows_ = std::make_unique<ClaimRows>(index_.odbc_source, index_.odbc_user, index_.odbc_password);
}

void QvSystemClaim::Renew()
{
    if (rows_->Renew(system_, token_)) {
        std::lock_guard<std::mutex> hold(lock_);
        renewed_ = Clock::now();
        return;
    }
    VIZ_Debug_Print(diruzid_group(), 1, "[QvSystemClaim] %s: another archiver took the claim over\n",
                    system_.c_str());
    // Who has it now (this claim holds nothing from then on).
    TakeOrWatch();
}

void QvSystemClaim::TakeOrWatch(bool lost_insert)
{
    ClaimRows::Row row;
    const bool found = rows_->Read(system_, row);
    const ClaimRows::Row mine{self_, root_, token_, 0};
    const auto taken = [&] {
        std::lock_guard<std::mutex> hold(lock_);
        own_ = true;
        renewed_ = Clock::now();
        other_.clear();
        other_root_.clear();
    };
    if (!found) {
        try {
            rows_->Insert(system_, mine);
        } catch (const ClaimRows::Beaten&) {
            // Another archiver inserted it first: its row is read at once.
            if (!lost_insert)
                return TakeOrWatch(true);
            throw;
        }
        taken();
        return;
    }
    if (row.token == token_) {
        // This claim's own row, from before a lost connection.
        taken();
        Renew();
        return;
    }
    {
        std::lock_guard<std::mutex> hold(lock_);
        own_ = false;
        other_ = row.owner.empty() ? "another archiver" : row.owner;
        other_root_ = row.root;
    }
    const Clock::time_point now = Clock::now();
    if (row.token != seen_token_ || row.beat != seen_beat_) {
        seen_token_ = row.token;
        seen_beat_ = row.beat;
        seen_since_ = now;
        return;
    }
    if (now - seen_since_ < std::chrono::milliseconds(timing_.stale_ms))
        return;
    // The holder has not renewed for the stale time: it died, or lost its
    // index and stopped downloading long ago.
    if (!rows_->TakeOver(system_, mine, seen_token_, row.beat))
        return;
    VIZ_Debug_Print(diruzid_group(), 1, "[QvSystemClaim] %s: took the claim of %s over, not renewed for %d s\n",
                    system_.c_str(), row.owner.c_str(), timing_.stale_ms / 1000);
    taken();
}

void QvSystemClaim::SetFailure(const std::string& text)
{
    std::lock_guard<std::mutex> hold(lock_);
    if (text != failure_text_ && !text.empty())
        VIZ_Debug_Print(diruzid_group(), 1, "[QvSystemClaim] %s: %s\n", system_.c_str(), text.c_str());
    failure_text_ = text;
}
