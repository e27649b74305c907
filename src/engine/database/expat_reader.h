// ExpatReader: the part the description and call-associated data readers
// share: one Expat parser per reading, with element start and end handlers
// that are members of the reader.
//
// A C++ exception must not unwind through Expat's C frames, so an exception
// raised by a handler is caught there, Expat is stopped, and the exception
// is raised again from Feed once the parser was freed. One thread at a time.
#pragma once

#include <cstddef>
#include <initializer_list>

class ExpatReader {
public:
    struct Piece {
        const char* data;
        size_t size;
        bool final;
    };

protected:
    ExpatReader() = default;
    virtual ~ExpatReader() = default;
    ExpatReader(const ExpatReader&) = delete;
    ExpatReader& operator=(const ExpatReader&) = delete;

    virtual void OnStart(const char* name, const char** attributes) = 0;
    virtual void OnEnd(const char* name) = 0;

    // Hands the pieces to a new parser (default encoding) in order; stops at
    // the first piece that Expat rejects. True when every piece was
    // accepted. A piece must be shorter than 2 GiB.
    bool Feed(std::initializer_list<Piece> pieces);

private:
    static void StartHandler(void* data, const char* name, const char** attributes);
    static void EndHandler(void* data, const char* name);
};
