// DataBaseAdapterFactory: how the database manager builds the back end that
// the setting "db_interface" names. The engine's factory (EngineAdapters)
// builds the back ends that are part of the engine; one that is not raises
// a VIZ_Exception saying so, which the manager shows as its error status.
//
// Ownership: the built adapter goes to the caller. Builders run under the
// manager's lock; the factory itself holds no state.
#pragma once

#include <memory>

#include "engine/database/database_interface.h"

class DataBaseAdapterFactory {
public:
    virtual ~DataBaseAdapterFactory() = default;

    // An adapter over an ODBC data source, connected while it is built;
    // server_type gets 1 (SQL Server), 2 (MySQL) or -1 (no known dialect).
    virtual std::unique_ptr<DataBaseInterface> BuildOdbc(const VIZ_String& folder, const VIZ_String& source,
                                                         const VIZ_String& user, const VIZ_String& password,
                                                         int& server_type) = 0;
    // An adapter over the SQLite file `file` in `folder`.
    virtual std::unique_ptr<DataBaseInterface> BuildSqlite(const VIZ_String& folder, const VIZ_String& file) = 0;
};

// The back ends of the engine.
DataBaseAdapterFactory& EngineAdapters();
