#include "support/debug_capture.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>

Debug_Capture::Debug_Capture() : sink_{&Debug_Capture::write, this}
{
    previous_ = VIZ_Set_Debug_Output(&sink_);
}

Debug_Capture::~Debug_Capture() { VIZ_Set_Debug_Output(previous_); }

void Debug_Capture::write(void* context, const char* text, size_t length)
{
    Debug_Capture* self = static_cast<Debug_Capture*>(context);
    std::lock_guard<std::mutex> lock(self->mutex_);
    self->text_.append(text, length);
    self->messages_.emplace_back(text, length);
}

std::string Debug_Capture::text() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return text_;
}

std::vector<std::string> Debug_Capture::messages() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return messages_;
}

bool Debug_Capture::contains(const std::string& part) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return text_.find(part) != std::string::npos;
}

size_t Debug_Capture::count(const std::string& part) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (part.empty())
        return 0;
    size_t n = 0;
    for (size_t pos = text_.find(part); pos != std::string::npos; pos = text_.find(part, pos + part.size()))
        ++n;
    return n;
}

void Debug_Capture::clear()
{
    std::lock_guard<std::mutex> lock(mutex_);
    text_.clear();
    messages_.clear();
}

namespace {

struct Assert_State {
    std::mutex mutex;
    bool active = false;
    int answer = VIZ_ASSERT_IGNORE;
    std::vector<std::string> texts;
    uint32_t last_thread = 0;
};

Assert_State& state()
{
    static Assert_State* s = new Assert_State;
    return *s;
}

int capture_answer(const char* text)
{
    Assert_State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.texts.emplace_back(text);
    s.last_thread = (uint32_t)syscall(SYS_gettid);
    return s.answer;
}

} // namespace

Assert_Capture::Assert_Capture(int answer)
{
    Assert_State& s = state();
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        if (s.active)
            abort(); // two captures at once would mix their counts
        s.active = true;
        s.answer = answer;
        s.texts.clear();
        s.last_thread = 0;
    }
    previous_ = VIZ_Set_Assert_Answer_Provider(capture_answer);
}

Assert_Capture::~Assert_Capture()
{
    VIZ_Set_Assert_Answer_Provider(previous_);
    Assert_State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.active = false;
}

int Assert_Capture::count() const
{
    Assert_State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    return (int)s.texts.size();
}

std::vector<std::string> Assert_Capture::texts() const
{
    Assert_State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.texts;
}

std::string Assert_Capture::last_text() const
{
    Assert_State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.texts.empty() ? std::string() : s.texts.back();
}

bool Assert_Capture::has_condition(const std::string& condition) const
{
    Assert_State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    std::string needle = "Condition: '" + condition + "'";
    for (const std::string& t : s.texts)
        if (t.find(needle) != std::string::npos)
            return true;
    return false;
}

uint32_t Assert_Capture::last_thread() const
{
    Assert_State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.last_thread;
}

void Assert_Capture::clear()
{
    Assert_State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.texts.clear();
    s.last_thread = 0;
}
