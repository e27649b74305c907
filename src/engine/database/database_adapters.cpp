#include "engine/database/database_adapters.h"

#include "engine/database/sqlite_adapter.h"

namespace {

// The SQLite back end over the engine's SQLite binding. The ODBC back end is
// not part of the engine yet: choosing it fails with a text that says so,
// which the manager shows in its error status.
class Engine_Adapters final : public DataBaseAdapterFactory {
public:
    std::unique_ptr<DataBaseInterface> BuildOdbc(const VIZ_String&, const VIZ_String&, const VIZ_String&,
                                                 const VIZ_String&, int&) override
    {
        throw VIZ_Exception("The ODBC back end is not available in this engine");
    }
    std::unique_ptr<DataBaseInterface> BuildSqlite(const VIZ_String& folder, const VIZ_String& file) override
    {
        return std::make_unique<SqliteDataBaseInterfaceAdapter>(folder, file);
    }
};

} // namespace

DataBaseAdapterFactory& EngineAdapters()
{
    static Engine_Adapters adapters;
    return adapters;
}
