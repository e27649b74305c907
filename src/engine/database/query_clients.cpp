/*
 * Counts connections, jobs and request bytes for each client and its host. Join finds or creates
 * the client, Admit charges a job to both, and Done takes the same charge back. Leave and Done
 * each drop the client once it has neither servants nor jobs.
 */
#include "engine/database/query_clients.h"

#include "viz/viz_singleton.h"

QueryClients* QueryClients::instance() { return VIZ_Singleton<QueryClients>::instance(); }

std::string QueryClients::Key(const t_ip_address& address)
{
    return ip_address_key(address);
}

QueryClients::Client* QueryClients::Join(const t_ip_address& address)
{
    std::lock_guard<std::mutex> g(lock_);
    const std::string key = Key(address);
    Client& c = clients_[key];
    if (!c.host_) {
        c.serial_ = next_serial_++;
        c.key_ = key;
        c.host_key_ = Key(ip_address_host(address));
        // Pointers into a std::map survive other insertions and erasures, so this one holds until
        // the host itself is erased.
        c.host_ = &hosts_[c.host_key_];
        ++c.host_->clients;
    }
    ++c.servants_;
    return &c;
}

void QueryClients::ForgetIfUnused(Client* client)
{
    if (client->servants_ != 0 || client->jobs_ != 0)
        return;
    if (--client->host_->clients == 0)
        hosts_.erase(client->host_key_);
    clients_.erase(client->key_);
}

void QueryClients::Leave(Client* client)
{
    std::lock_guard<std::mutex> g(lock_);
    --client->servants_;
    ForgetIfUnused(client);
}

QueryClients::Admission QueryClients::Admit(Client* client, size_t bytes)
{
    std::lock_guard<std::mutex> g(lock_);
    // Subtracting from the bound cannot wrap, since the held bytes never exceed it, whereas adding
    // a huge request could: with 3 MiB held, 2 MiB more is refused.
    if (client->jobs_ >= kMaxJobs || bytes > kMaxClientBytes - client->bytes_)
        return Admission::kClientFull;
    if (bytes > kMaxBytes - client->host_->bytes)
        return Admission::kHostFull;
    ++client->jobs_;
    client->bytes_ += bytes;
    client->host_->bytes += bytes;
    return Admission::kAdmitted;
}

// Needs the byte count given to Admit, or the totals drift; the client may be gone on return.
void QueryClients::Done(Client* client, size_t bytes)
{
    std::lock_guard<std::mutex> g(lock_);
    --client->jobs_;
    client->bytes_ -= bytes;
    client->host_->bytes -= bytes;
    ForgetIfUnused(client);
}

size_t QueryClients::Jobs(const t_ip_address& address)
{
    std::lock_guard<std::mutex> g(lock_);
    auto it = clients_.find(Key(address));
    return it == clients_.end() ? 0 : it->second.jobs_;
}

size_t QueryClients::HostBytes(const t_ip_address& address)
{
    std::lock_guard<std::mutex> g(lock_);
    auto it = hosts_.find(Key(ip_address_host(address)));
    return it == hosts_.end() ? 0 : it->second.bytes;
}
