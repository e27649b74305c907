/*
 * Records what the runtime writes to its debugger sink and which assertions fail, so that tests
 * can query both. A debug capture gives the sink its own heap state as context; the write callback
 * appends to it and the queries read it, under that state's lock. Assertion captures share one
 * process-wide state instead, because the answer callback receives only the text. Both
 * constructors keep the previous hook and both destructors put it back, so nested debug captures
 * must end in reverse order.
 */
#include "support/debug_capture.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>

struct Debug_Capture::State {
    VIZ_Debug_Output sink;
    std::mutex mutex;
    bool attached = true;
    std::string text;
    std::vector<std::string> messages;
};

namespace {

// Every capture's state, kept for the life of the process (see the header).
std::vector<void*>& all_states()
{
    static auto* states = new std::vector<void*>;
    return *states;
}

std::mutex& all_states_lock()
{
    static auto* lock = new std::mutex;
    return *lock;
}

} // namespace

Debug_Capture::Debug_Capture() : state_(new State)
{
    state_->sink = {&Debug_Capture::write, state_};
    {
        std::lock_guard<std::mutex> lock(all_states_lock());
        all_states().push_back(state_);
    }
    previous_ = VIZ_Set_Debug_Output(&state_->sink);
}

Debug_Capture::~Debug_Capture()
{
    // The sink is restored before the lock is taken: later output goes to the previous sink, while
    // a write already under way either finishes first or finds attached false.
    VIZ_Set_Debug_Output(previous_);
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->attached = false;
    // Swapping with an empty string releases the buffer, which clear() need not do.
    std::string().swap(state_->text);
    std::vector<std::string>().swap(state_->messages);
}

void Debug_Capture::write(void* context, const char* text, size_t length)
{
    State* self = static_cast<State*>(context);
    std::lock_guard<std::mutex> lock(self->mutex);
    if (!self->attached)
        return;
    self->text.append(text, length);
    self->messages.emplace_back(text, length);
}

std::string Debug_Capture::text() const
{
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->text;
}

std::vector<std::string> Debug_Capture::messages() const
{
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->messages;
}

// Searches the joined text, so a match may span two messages: "ab" followed by "cd" contains "bc".
bool Debug_Capture::contains(const std::string& part) const
{
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->text.find(part) != std::string::npos;
}

size_t Debug_Capture::count(const std::string& part) const
{
    std::lock_guard<std::mutex> lock(state_->mutex);
    // An empty part would be found at the same position again and again, and the loop below would
    // not end.
    if (part.empty())
        return 0;
    size_t n = 0;
    // Matches do not overlap, as the search resumes behind each one: "aa" counts once in "aaa" and
    // twice in "aaaa".
    for (size_t pos = state_->text.find(part); pos != std::string::npos; pos = state_->text.find(part, pos + part.size()))
        ++n;
    return n;
}

void Debug_Capture::clear()
{
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->text.clear();
    state_->messages.clear();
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
    // Installed only after the state is reset, so the first assertion caught already gets this
    // answer and starts an empty list.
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
    // The quotes on both sides make the match exact: looking for n > 0 does not find 'n > 0 && m'.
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
    // The answer and the active flag stay as they are, so capturing goes on.
    s.texts.clear();
    s.last_thread = 0;
}
