// vizscm: the service supervisor (started by StartService as
// "vizscm __supervise ...") and the administration command line.
#include "platform/scm/scm_records.h"

#include <cstring>

int main(int argc, char** argv)
{
    if (argc > 1 && std::strcmp(argv[1], "__supervise") == 0)
        return scm::detail::RunSupervisor(argc, argv);
    return scm::detail::RunCli(argc, argv);
}
