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
    if (c.servants_ == 0 && c.jobs_ == 0) {
        c.serial_ = next_serial_++;
        c.key_ = key;
    }
    ++c.servants_;
    return &c;
}

void QueryClients::Leave(Client* client)
{
    std::lock_guard<std::mutex> g(lock_);
    if (--client->servants_ == 0 && client->jobs_ == 0)
        clients_.erase(client->key_);
}

bool QueryClients::Admit(Client* client, size_t bytes)
{
    std::lock_guard<std::mutex> g(lock_);
    if (client->jobs_ >= kMaxJobs || bytes > kMaxBytes - client->bytes_)
        return false;
    ++client->jobs_;
    client->bytes_ += bytes;
    return true;
}

void QueryClients::Done(Client* client, size_t bytes)
{
    std::lock_guard<std::mutex> g(lock_);
    --client->jobs_;
    client->bytes_ -= bytes;
    if (client->servants_ == 0 && client->jobs_ == 0)
        clients_.erase(client->key_);
}

size_t QueryClients::Jobs(const t_ip_address& address)
{
    std::lock_guard<std::mutex> g(lock_);
    auto it = clients_.find(Key(address));
    return it == clients_.end() ? 0 : it->second.jobs_;
}

size_t QueryClients::Bytes(const t_ip_address& address)
{
    std::lock_guard<std::mutex> g(lock_);
    auto it = clients_.find(Key(address));
    return it == clients_.end() ? 0 : it->second.bytes_;
}
