// The status and control module against an independent python3 client that
// speaks the wire form by hand: exact bytes of a status read, and no split
// of section and key that gives out the service password.
#include <string>

#include <gtest/gtest.h>

#include "support/loopback.h"
#include "support/piped_process.h"
#include "support/test_paths.h"
#include "service/service_context.h"
#include "service_test_util.h"

namespace {

const auto* const g_ui_status_env = service_runtime_env();

TEST(UiStatusClient, ReadsStatusByteForByteButNeverThePassword)
{
    ServiceContext& ctx = *ServiceContext::instance();
    const std::string status = "Data Archive Status: Initializing";
    const std::string password = "Pa55-word_only_here";
    ctx.DoSetValue("status", "service", status);
    ctx.DoSetValue("params", "service.password", password);
    const uint32_t address = fixed_port_address(kDefaultServicePort, 9, 20);
    ctx.SetServerAddress(t_ip_address::v4(address));
    ASSERT_TRUE(ctx.CreateServer(kDefaultServicePort));

    Piped_Process client({test_paths::python(), test_paths::source("tests/peers/ui_status_client.py"), address_text(address),
                          std::to_string(kDefaultServicePort), status, password});
    ASSERT_TRUE(client.started()) << "python3 could not be started";
    const int rc = client.wait();
    const std::string output = client.read_until("", 0);
    EXPECT_EQ(rc, 0) << output;
    EXPECT_EQ(output.rfind("OK ", 0), 0u) << output;
    EXPECT_TRUE(ctx.DestroyServer());
}

} // namespace
