// VURO_Interface: the base of every servant, client stub, client connection
// and VURO socket.
//
// release() is the serving side's notice that the client's connection has
// ended (servants may drop state there); client stubs, connections and the
// sockets of this system do nothing in it. Objects are destroyed through the
// virtual destructor by whoever owns them.
#pragma once

class VURO_Interface {
public:
    VURO_Interface() = default;
    VURO_Interface(const VURO_Interface&) = delete;
    VURO_Interface& operator=(const VURO_Interface&) = delete;
    virtual void release() = 0;
    virtual ~VURO_Interface();
};
