/*
 * Plays the archive application for a self test by making up records on the spot. GetRecord builds
 * a whole answer in one go: it takes the current time, has Description write the matching XML and
 * fills the first data block through ReadData. The served count links the calls, since
 * ConfirmRecord is what moves GetRecord and ReadData on to the next message.
 */
#include "engine/archiving/vivizuruvod_self_test.h"

#include <cstdio>
#include <cstring>
#include <ctime>

#include "engine/archiving/da_xml_description.h"

using namespace IPC_DA_External;

namespace {

void set_bytes(vuro_bytes* out, const char* bytes, size_t length)
{
    // An empty text still gets a one-byte block, while the reported length stays 0.
    out->data = static_cast<unsigned char*>(vuro_alloc(length ? length : 1));
    std::memcpy(out->data, bytes, length);
    out->length = vuro_uint32_t(length);
}

} // namespace

VIZ_String ViviZuruvodSelfTestIm::Description(int32_t timestamp)
{
    // The record points at these local arrays and at receiver, so it must not outlive this call;
    // the finished string is all that leaves it.
    char src_name[] = "src_name", src_address[] = "2000";
    char dest_name[] = "dest_name", dest_address[] = "2001";
    t_da_user_descr receiver{};
    receiver.user = {0, -1};
    receiver.group = {0, -1};
    receiver.name = dest_name;
    receiver.address = dest_address;
    t_da_record_descr record{};
    record.type = t_da_data_type(0);
    record.timestamp = timestamp;
    record.from.user = {0, -1};
    record.from.group = {0, 0};
    record.from.name = src_name;
    record.from.address = src_address;
    record.to.count = 1;
    record.to.elements = &receiver;
    VIZ_String description;
    da_xml_write_description(description, record);
    return description;
}

void ViviZuruvodSelfTestIm::Login(t_da_login_rsp* result, t_da_login*) { result->result = 0; }

void ViviZuruvodSelfTestIm::GetRecord(t_da_get_rsp* result, t_da_data_type)
{
    // The count starts at 0, so messages #0 to #19 are served and the twentieth confirmation makes
    // this test true.
    if (served_.load() >= record_count) {
        result->result = 1;
        return;
    }
    // One clock reading serves both the answer's time and the description, so the two cannot
    // disagree.
    const int32_t now = int32_t(std::time(nullptr));
    result->result = 0;
    result->type = t_da_data_type(0);
    result->time = now;

    const VIZ_String description = Description(now);
    set_bytes(&result->description, description.c_str(), description.length());
    ReadData(&result->first_block);
}

void ViviZuruvodSelfTestIm::ReadData(t_da_read_rsp* result)
{
    char text[80];
    // The fixed text takes 52 characters with its newline and an int at most 11 more, so n stays
    // below the 80 of the buffer and is the length really written.
    const int n = std::snprintf(text, sizeof text, "Self test enabled! This is a text instant message #%d\n",
                                int(served_.load()));
    result->result = 0;
    result->more = false;
    set_bytes(&result->data, text, size_t(n));
}

void ViviZuruvodSelfTestIm::ConfirmRecord() { served_.fetch_add(1); }

ViviZuruvodSelfTestPool::ViviZuruvodSelfTestPool()
{
    sources_.reserve(16);
    sources_.push_back(new ViviZuruvodSelfTestIm);
}

ViviZuruvodSelfTest* ViviZuruvodSelfTestPool::Next()
{
    std::lock_guard<std::mutex> l(mutex_);
    ViviZuruvodSelfTest* source = sources_[current_];
    // The constructor's push keeps the size above zero, which the modulo needs. With that single
    // source the index goes from 0 to (0 + 1) % 1 = 0, so each call returns the same object.
    current_ = (current_ + 1) % sources_.size();
    return source;
}
