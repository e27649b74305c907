#include "engine/database/database_adapters.h"

#include <filesystem>
#include <system_error>

#include "engine/database/odbc_adapter.h"
#include "engine/odbc/db_exception.h"
#include "engine/database/sqlite_adapter.h"

namespace {

// The ODBC back end, and the SQLite back end over the engine's SQLite
// binding.
class EngineAdapterFactory final : public DataBaseAdapterFactory {
public:
    std::unique_ptr<DataBaseInterface> BuildOdbc(const VIZ_String& folder, const VIZ_String& source,
                                                 const VIZ_String& user, const VIZ_String& password,
                                                 int& server_type) override
    {
        auto adapter = std::make_unique<OdbcDataBaseInterfaceAdapter>(folder, source, user, password);
        server_type = adapter->GetServerType();
        return adapter;
    }
    std::unique_ptr<DataBaseInterface> BuildSqlite(const VIZ_String& folder, const VIZ_String& file) override
    {
        // The index folder is made like a storage root, whole.
        std::error_code made;
        if (!folder.empty())
            std::filesystem::create_directories(folder.c_str(), made);
        if (made)
            throw DB_Exception(1, VIZ_String("cannot make the index folder: ") + made.message().c_str());
        return std::make_unique<SqliteDataBaseInterfaceAdapter>(folder, file);
    }
};

} // namespace

DataBaseAdapterFactory& EngineAdapters()
{
    static EngineAdapterFactory adapters;
    return adapters;
}
