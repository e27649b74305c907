#include "engine/database/database_adapters.h"

#include <cerrno>

#include "engine/database/odbc_adapter.h"
#include "engine/odbc/db_exception.h"
#include "engine/database/sqlite_adapter.h"
#include "engine/storage/storage_path.h"
#include "viz/viz_errno_text.h"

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
        // The index folder is made like a storage root, whole, and without
        // following a link below its root.
        if (!folder.empty() && !StoragePath("", folder, "").create_directories())
            throw DB_Exception(1, VIZ_String("cannot make the index folder: ") + ErrnoText(errno).c_str());
        return std::make_unique<SqliteDataBaseInterfaceAdapter>(folder, file);
    }
};

} // namespace

DataBaseAdapterFactory& EngineAdapters()
{
    static EngineAdapterFactory adapters;
    return adapters;
}
