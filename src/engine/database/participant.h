// The parties of an archived record as its description names them: users,
// groups (optionally with the agent who took the call) and external parties.
//
// Ownership: a DescriptionParser owns its participants and deletes them
// through the virtual destructor. Plain values; no thread concerns.
#pragma once

#include <cstdint>

#include "viz/viz_string.h"

class Participant {
public:
    enum Kind { kUser = 0,
                kGroup = 1,
                kExternal = 2 };
    // 1 for a party under "from", 0 for one under "to".
    enum Role { kTo = 0,
                kFrom = 1 };

    virtual bool IsValid() = 0;
    virtual ~Participant() = default;

    int kind;
    int role;

protected:
    Participant(int k, int r) : kind(k), role(r) {}
};

class UserParticipant : public Participant {
public:
    explicit UserParticipant(int r) : Participant(kUser, r) {}
    // Valid once both ids were given.
    bool IsValid() override { return box_id != -1 && db_id != -1; }

    VIZ_String name;
    VIZ_String display;
    int32_t box_id = -1;
    int32_t db_id = -1;
};

class GroupParticipant : public Participant {
public:
    explicit GroupParticipant(int r) : Participant(kGroup, r) {}
    // A group without a display text shows its name; valid once both of the
    // group's ids were given.
    bool IsValid() override
    {
        if (display.empty())
            display = name;
        return box_id != -1 && db_id != -1;
    }

    VIZ_String name;
    int32_t box_id = -1;
    int32_t db_id = -1;
    VIZ_String agent_name;
    int32_t agent_box_id = 0;
    int32_t agent_db_id = 0;
    VIZ_String display;
};

class ExternalParticipant : public Participant {
public:
    explicit ExternalParticipant(int r) : Participant(kExternal, r) {}
    bool IsValid() override { return true; }

    VIZ_String address;
};
