#include "engine/database/database_adapters.h"

namespace {

// Neither back end is part of the engine yet: each choice fails with a text
// that says so, and the manager shows it in its error status.
class Engine_Adapters final : public DataBaseAdapterFactory {
public:
    std::unique_ptr<DataBaseInterface> BuildOdbc(const VIZ_String&, const VIZ_String&, const VIZ_String&,
                                                 const VIZ_String&, int&) override
    {
        throw VIZ_Exception("The ODBC back end is not available in this engine");
    }
    std::unique_ptr<DataBaseInterface> BuildSqlite(const VIZ_String&, const VIZ_String&) override
    {
        throw VIZ_Exception("The SQLite back end is not available in this engine");
    }
};

} // namespace

DataBaseAdapterFactory& EngineAdapters()
{
    static Engine_Adapters adapters;
    return adapters;
}
