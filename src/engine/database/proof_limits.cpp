/*
 * Decides how long a peer must wait after failed password proofs and which callback endpoints are
 * taken. Failed raises a count and sets when the next attempt is allowed, WaitMs reads that time
 * without enforcing it, and Proven records the proof. Failed and WaitMs both pick the count
 * through BudgetKey, so a proof changes which count later calls see.
 */
#include "engine/database/proof_limits.h"

#include <algorithm>

#include "engine/database/db_server_log.h"
#include "viz/viz_singleton.h"

ProofLimits* ProofLimits::instance() { return VIZ_Singleton<ProofLimits>::instance(); }

std::string ProofLimits::Key(const t_ip_address& address)
{
    return ip_address_key(address);
}

std::string ProofLimits::Key(const t_ip_endpoint& endpoint)
{
    std::string key = Key(endpoint.addr);
    key += char(endpoint.port >> 8);
    key += char(endpoint.port & 0xff);
    return key;
}

bool ProofLimits::Claim(const t_ip_endpoint& callback)
{
    std::lock_guard<std::mutex> g(lock_);
    return claimed_.insert(Key(callback)).second;
}

// Does not check who made the claim: a caller whose Claim returned false must not call this, or it
// frees the holder's endpoint.
void ProofLimits::Unclaim(const t_ip_endpoint& callback)
{
    std::lock_guard<std::mutex> g(lock_);
    claimed_.erase(Key(callback));
}

std::string ProofLimits::BudgetKey(const t_ip_endpoint& peer, Clock::time_point now) const
{
    const std::string own = Key(peer.addr);
    auto it = proofs_.find(own);
    // The letters keep an address's own count apart from its host's where both keys have the same
    // bytes.
    if (it != proofs_.end() && now - it->second < std::chrono::milliseconds(kRecentProofMs))
        return "a" + own;
    return "h" + Key(ip_address_host(peer.addr));
}

void ProofLimits::Forget(Clock::time_point now)
{
    for (auto it = failures_.begin(); it != failures_.end();) {
        if (now - it->second.last > std::chrono::milliseconds(kForgetMs) && now >= it->second.allowed)
            it = failures_.erase(it);
        else
            ++it;
    }
    // Leaves room for the entry Failed is about to add: at 4096 entries, one goes.
    while (failures_.size() >= kMaxAddresses) {
        // The oldest host that may try again; only when every host still
        // waits, the oldest of all.
        auto oldest = std::min_element(failures_.begin(), failures_.end(), [now](const auto& a, const auto& b) {
            const bool a_waits = a.second.allowed > now, b_waits = b.second.allowed > now;
            return a_waits != b_waits ? !a_waits : a.second.last < b.second.last;
        });
        failures_.erase(oldest);
    }
}

int64_t ProofLimits::WaitMs(const t_ip_endpoint& peer)
{
    std::lock_guard<std::mutex> g(lock_);
    auto it = failures_.find(BudgetKey(peer, Clock::now()));
    if (it == failures_.end())
        return 0;
    const auto left = it->second.allowed - Clock::now();
    // The cast truncates, so one is added: 0.4 ms left gives 1, not 0, which would mean no wait.
    return left.count() > 0 ? std::chrono::duration_cast<std::chrono::milliseconds>(left).count() + 1 : 0;
}

void ProofLimits::Failed(const t_ip_endpoint& peer)
{
    const Clock::time_point now = Clock::now();
    unsigned count;
    int64_t delay;
    {
        std::lock_guard<std::mutex> g(lock_);
        const std::string key = BudgetKey(peer, now);
        if (!failures_.count(key))
            Forget(now);
        Failures& f = failures_[key];
        count = ++f.count;
        // With the default base, failures 1 and 2 cost nothing, the third 250 ms, the fourth 500,
        // the tenth 32000; the eleventh reaches 64000 and is cut to 60000. Ending the loop at the
        // limit keeps a large count from overflowing the delay.
        delay = count <= kFreeFailures ? 0 : base_delay_ms_;
        for (unsigned i = kFreeFailures + 1; i < count && delay < kMaxDelayMs; ++i)
            delay *= 2;
        delay = std::min<int64_t>(delay, kMaxDelayMs);
        f.last = now;
        f.allowed = now + std::chrono::milliseconds(delay);
    }
    dbsrv_peer_lines().failed_proofs.Print("Initialize: %u failed proofs from %pe, next attempt in %lld ms\n", count,
                                           static_cast<const void*>(&peer), static_cast<long long>(delay));
}

void ProofLimits::Proven(const t_ip_endpoint& peer)
{
    const Clock::time_point now = Clock::now();
    std::lock_guard<std::mutex> g(lock_);
    const std::string own = Key(peer.addr);
    // An address whose proof is dropped here falls back to its host's count.
    if (!proofs_.count(own) && proofs_.size() >= kMaxAddresses) {
        proofs_.erase(std::min_element(proofs_.begin(), proofs_.end(),
                                       [](const auto& a, const auto& b) { return a.second < b.second; }));
    }
    proofs_[own] = now;
    failures_.erase("a" + own);
}

void ProofLimits::SetBaseDelay(int ms)
{
    std::lock_guard<std::mutex> g(lock_);
    // Waits already set stand; only later failures use the new base.
    base_delay_ms_ = ms;
}
