// The sink of the records' debug dumpers: a dumper begins its record (or
// union) with the field name it has in its container, prints each member by
// name in order, and ends it. What a printer makes of that (a trace line, a
// tree) is its own business; the dumpers keep no state and take no lock.
#pragma once

#include <cstdint>

class VURO_Debug_Printer {
public:
    virtual ~VURO_Debug_Printer() = default;
    virtual void begin_record(const char* name, const char* type, const void* p) = 0;
    virtual void end_record() = 0;
    virtual void begin_union(const char* name, const char* type, const void* p) = 0;
    virtual void end_union() = 0;
    virtual void print_u16(const char* name, uint16_t value) = 0;
    virtual void print_u32(const char* name, uint32_t value) = 0;
    // An enumeration's value with its enumerator's name.
    virtual void print_enum(const char* name, int32_t value, const char* text) = 0;
    // A null string prints as such.
    virtual void print_string(const char* name, const char* value) = 0;
    // A union's discriminant selects no arm.
    virtual void invalid_arm(const char* name, int32_t discriminant) = 0;
};
