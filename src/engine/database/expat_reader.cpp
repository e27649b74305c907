/*
 * Runs one Expat parser over a sequence of pieces and turns its C callbacks into calls of OnStart
 * and OnEnd. Feed passes a Context through Expat's user data; the handlers find the reader in it
 * and leave any exception there for Feed to raise.
 */
#include "engine/database/expat_reader.h"

#include <climits>
#include <exception>

#include <expat.h>

#include "viz/viz_exception.h"
#include "viz/viz_thread_random.h"

namespace {

// Lives on Feed's stack, so it is valid only while that call runs.
struct Context {
    ExpatReader* reader;
    XML_Parser parser;
    std::exception_ptr failure;
};

// A salt of the parser's hash tables that a sender cannot guess. Expat
// asks the kernel for one per parser; the thread's generator gives as good
// a one without a system call per description.
unsigned long HashSalt()
{
    const unsigned long salt = static_cast<unsigned long>(VIZ_Thread_Random());
    // Expat takes a salt of 0 as none set and would then generate its own.
    return salt != 0 ? salt : 1;
}

} // namespace

void ExpatReader::StartHandler(void* data, const char* name, const char** attributes)
{
    Context* c = static_cast<Context*>(data);
    try {
        c->reader->OnStart(name, attributes);
    } catch (...) {
        c->failure = std::current_exception();
        // XML_FALSE stops for good instead of suspending, so XML_Parse reports an error and Feed's
        // loop ends.
        XML_StopParser(c->parser, XML_FALSE);
    }
}

void ExpatReader::EndHandler(void* data, const char* name)
{
    Context* c = static_cast<Context*>(data);
    try {
        c->reader->OnEnd(name);
    } catch (...) {
        c->failure = std::current_exception();
        XML_StopParser(c->parser, XML_FALSE);
    }
}

bool ExpatReader::Feed(std::initializer_list<Piece> pieces)
{
    XML_Parser parser = XML_ParserCreate(nullptr);
    if (!parser)
        throw VIZ_Out_Of_Memory();
    XML_SetHashSalt(parser, HashSalt());
    Context context{this, parser, nullptr};
    XML_SetUserData(parser, &context);
    XML_SetElementHandler(parser, &ExpatReader::StartHandler, &ExpatReader::EndHandler);
    bool accepted = true;
    for (const Piece& p : pieces) {
        // XML_Parse takes its length as an int.
        if (p.size > static_cast<size_t>(INT_MAX)) {
            accepted = false;
            break;
        }
        if (XML_Parse(parser, p.data, static_cast<int>(p.size), p.final ? XML_TRUE : XML_FALSE) !=
            XML_STATUS_OK) {
            accepted = false;
            break;
        }
    }
    // Freed before the rethrow, which would otherwise skip it and leak the parser.
    XML_ParserFree(parser);
    if (context.failure)
        std::rethrow_exception(context.failure);
    return accepted;
}
