#include "engine/database/search_job.h"

#include "engine/database/db_server_log.h"
#include "viz/viz_exception.h"

KmpMatcher::KmpMatcher(const char* pattern) : pattern_(pattern ? pattern : ""), failure_(pattern_.size(), 0)
{
    size_t k = 0;
    for (size_t j = 1; j < pattern_.size(); ++j) {
        while (k > 0 && pattern_[j] != pattern_[k])
            k = failure_[k - 1];
        if (pattern_[j] == pattern_[k])
            ++k;
        failure_[j] = k;
    }
}

void KmpMatcher::Feed(unsigned char c)
{
    if (Found())
        return;
    while (state_ > 0 && c != static_cast<unsigned char>(pattern_[state_]))
        state_ = failure_[state_ - 1];
    if (c == static_cast<unsigned char>(pattern_[state_]))
        ++state_;
}

SearchJob::SearchJob(DBServer_impl* servant, IPC_DA_DBServer::TSearchText* argument)
    : DBJob(servant, JobId{IPC_DA_DBServer::opSearchText, argument->id})
{
    vuro_move(&argument_.value, argument);
    const auto& strings = argument_.value.criteria.strings;
    for (uint32_t i = 0; i < strings.count; ++i)
        matchers_.emplace_back(strings.elements[i].value);
}

bool SearchJob::Matches(uint32_t media_id)
{
    FILE* f = OpenRecord(media_id);
    if (!f)
        return false;
    for (KmpMatcher& m : matchers_)
        m.Reset();
    unsigned char block[kBlock];
    while (!Cancelled()) {
        const size_t n = std::fread(block, 1, sizeof block, f);
        for (size_t i = 0; i < n; ++i)
            for (KmpMatcher& m : matchers_)
                m.Feed(block[i]);
        if (n < sizeof block)
            break;
    }
    std::fclose(f);
    switch (argument_.value.criteria.mode) {
    case IPC_DA_DBServer::smAllOf:
        for (const KmpMatcher& m : matchers_)
            if (!m.Found())
                return false;
        return true;
    case IPC_DA_DBServer::smAnyOf:
        for (const KmpMatcher& m : matchers_)
            if (m.Found())
                return true;
        return false;
    default:
        return false;
    }
}

void SearchJob::run()
{
    const auto& recs = argument_.value.recs;
    std::vector<uint32_t> found;
    found.reserve(kRecordsPerMessage);
    auto send = [&](uint32_t processed, int code, const char* text) {
        IPC_DA_DBClient::TSearchProcess message{argument_.value.id,
                                                processed,
                                                {static_cast<vuro_uint32_t>(found.size()), found.data()},
                                                {code, 0, const_cast<char*>(text)}};
        connection_.Send([&](IPC_DA_DBClient::DBClient_client_stub& s) { s.SearchProcess(&message); });
        found.clear();
    };
    uint32_t j = 0;
    try {
        for (; j < recs.count; ++j) {
            if (Cancelled()) {
                found.clear();
                send(j, 5, "");
                return;
            }
            if (Matches(recs.elements[j]))
                found.push_back(recs.elements[j]);
            if ((j + 1) % kRecordsPerMessage == 0)
                send(j, 0, "");
        }
    } catch (const VIZ_Exception& e) {
        VIZ_Debug_Print(dbsrv_group(), 0, "Search error: %s\n", e.what());
        found.clear();
        send(j, 2, e.what());
        return;
    }
    send(recs.count, 0, "");
}
