#include "engine/decoding/ipv4_reassembly.h"

#include <algorithm>
#include <cstring>

#include "engine/decoding/wire_bytes.h"

namespace {

constexpr uint16_t kMoreFragments = 0x2000;
constexpr uint16_t kOffsetMask = 0x1FFF;

} // namespace

void Ipv4Reassembly::Drop(size_t index, const char* why, std::vector<Dropped>& dropped)
{
    Datagram& d = datagrams_[index];
    Dropped out;
    out.fragments = d.fragments;
    out.why = why;
    out.source = d.source;
    out.destination = d.destination;
    out.protocol = d.protocol;
    if (!d.header.empty() && !d.ranges.empty() && d.ranges.front().first == 0 &&
        d.ranges.front().second >= int(sizeof(out.start))) {
        out.has_start = true;
        std::memcpy(out.start, d.data.data(), sizeof(out.start));
    }
    dropped.push_back(out);
    held_bytes_ -= d.held();
    datagrams_.erase(datagrams_.begin() + static_cast<std::ptrdiff_t>(index));
}

void Ipv4Reassembly::DropExpired(uint32_t time, std::vector<Dropped>& dropped)
{
    for (size_t i = datagrams_.size(); i-- > 0;) {
        const int32_t age = static_cast<int32_t>(time - datagrams_[i].first_time);
        if (age > kTimeoutMs || age < -kTimeoutMs)
            Drop(i, "incomplete", dropped);
    }
}

size_t Ipv4Reassembly::MakeRoom(size_t more, size_t keep, std::vector<Dropped>& dropped)
{
    // Oldest first: the datagrams are kept in the order they began.
    size_t i = 0;
    while (held_bytes_ + more > kMaxHeldBytes && i < datagrams_.size()) {
        if (i == keep) {
            ++i;
            continue;
        }
        Drop(i, "no room for newer fragments", dropped);
        if (i < keep)
            --keep;
    }
    return keep;
}

void Ipv4Reassembly::DropAll(std::vector<Dropped>& dropped)
{
    while (!datagrams_.empty())
        Drop(datagrams_.size() - 1, "incomplete at the end of the capture", dropped);
}

Ipv4Reassembly::Outcome Ipv4Reassembly::Add(const uint8_t* packet, int end, int header, bool cut, uint32_t time,
                                            std::vector<Dropped>& dropped)
{
    DropExpired(time, dropped);
    const uint32_t source = wire::Raw32(packet + 12);
    const uint32_t destination = wire::Raw32(packet + 16);
    const uint16_t id = wire::Be16(packet + 4);
    const uint8_t protocol = packet[9];
    const uint16_t field = wire::Be16(packet + 6);
    const int offset = (field & kOffsetMask) * 8;
    const bool more = (field & kMoreFragments) != 0;
    const int length = end - header;

    auto at = std::find_if(datagrams_.begin(), datagrams_.end(), [&](const Datagram& d) {
        return d.source == source && d.destination == destination && d.id == id && d.protocol == protocol;
    });
    if (at == datagrams_.end()) {
        if (datagrams_.size() >= kMaxDatagrams)
            Drop(0, "no room for newer fragments", dropped);
        Datagram d;
        d.source = source;
        d.destination = destination;
        d.id = id;
        d.protocol = protocol;
        d.first_time = time;
        datagrams_.push_back(std::move(d));
        at = datagrams_.end() - 1;
    }
    size_t index = static_cast<size_t>(at - datagrams_.begin());
    ++datagrams_[index].fragments;

    const char* bad = nullptr;
    if (cut)
        bad = "a fragment cut by the capture";
    else if (length <= 0 || (more && length % 8 != 0))
        bad = "a fragment of a length no datagram splits into";
    else if (offset + length > kMaxDatagramBytes - header)
        bad = "fragments beyond 65,535 bytes";
    if (bad != nullptr) {
        Drop(index, bad, dropped);
        return Outcome::held;
    }
    Datagram* d = &datagrams_[index];
    const int stop = offset + length;
    if (!more && d->total >= 0 && d->total != stop)
        bad = "two different last fragments";
    else if (!more && !d->ranges.empty() && d->ranges.back().second > stop)
        bad = "fragments beyond the last";
    else if (more && d->total >= 0 && stop > d->total)
        bad = "fragments beyond the last";
    // An exact duplicate is absorbed; any other overlap leaves two readings
    // of the same bytes, and neither is taken.
    bool duplicate = false;
    for (const auto& [from, to] : d->ranges) {
        if (bad != nullptr || to <= offset || from >= stop)
            continue;
        if (from <= offset && to >= stop &&
            std::memcmp(d->data.data() + offset, packet + header, static_cast<size_t>(length)) == 0 &&
            (offset != 0 || d->header.size() == static_cast<size_t>(header)))
            duplicate = true;
        else
            bad = "overlapping fragments";
    }
    if (bad != nullptr) {
        Drop(index, bad, dropped);
        return Outcome::held;
    }
    if (duplicate)
        return Outcome::held;

    const size_t grow = (stop > int(d->data.size()) ? size_t(stop) - d->data.size() : 0) +
        (offset == 0 ? static_cast<size_t>(header) : 0);
    if (held_bytes_ + grow > kMaxHeldBytes) {
        index = MakeRoom(grow, index, dropped);
        d = &datagrams_[index];
    }
    if (stop > int(d->data.size()))
        d->data.resize(static_cast<size_t>(stop));
    std::memcpy(d->data.data() + offset, packet + header, static_cast<size_t>(length));
    if (offset == 0)
        d->header.assign(packet, packet + header);
    held_bytes_ += grow;
    if (!more)
        d->total = stop;
    auto place = std::lower_bound(d->ranges.begin(), d->ranges.end(), std::make_pair(offset, stop));
    place = d->ranges.insert(place, {offset, stop});
    // Merge with the neighbours it touches.
    if (place != d->ranges.begin() && std::prev(place)->second >= place->first) {
        std::prev(place)->second = std::max(std::prev(place)->second, place->second);
        place = d->ranges.erase(place) - 1;
    }
    while (std::next(place) != d->ranges.end() && std::next(place)->first <= place->second) {
        place->second = std::max(place->second, std::next(place)->second);
        d->ranges.erase(std::next(place));
    }

    if (d->header.empty() || d->total < 0 || d->ranges.size() != 1 || d->ranges.front().first != 0 ||
        d->ranges.front().second != d->total)
        return Outcome::held;
    // Each fragment was bounded behind its own header; the datagram takes
    // the first one's, which options may make longer.
    if (d->header.size() + static_cast<size_t>(d->total) > static_cast<size_t>(kMaxDatagramBytes)) {
        Drop(index, "fragments beyond 65,535 bytes", dropped);
        return Outcome::held;
    }
    datagram_.assign(d->header.begin(), d->header.end());
    datagram_.insert(datagram_.end(), d->data.begin(), d->data.begin() + d->total);
    const size_t size = datagram_.size();
    datagram_[2] = static_cast<uint8_t>(size >> 8);
    datagram_[3] = static_cast<uint8_t>(size);
    datagram_[6] = 0;
    datagram_[7] = 0;
    held_bytes_ -= d->held();
    datagrams_.erase(datagrams_.begin() + static_cast<std::ptrdiff_t>(index));
    return Outcome::complete;
}
