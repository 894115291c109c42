#include "scanner/maestro/cmd/app.h"

#include <gtest/gtest.h>

namespace hx::scanner::maestro::cmd {
namespace {

TEST(Args, SingleDashLongOptionsAreAccepted) {
  EXPECT_EQ(NormalizeArgs({"start", "-config", "maestro-config.yaml", "-id=n1", "-p", "9000",
                           "--port", "1", "-c", "x", "-cfoo", "-idle"}),
            (std::vector<std::string>{"start", "--config", "maestro-config.yaml", "--id=n1", "-p",
                                      "9000", "--port", "1", "-c", "x", "-cfoo", "-idle"}));
}

}  // namespace
}  // namespace hx::scanner::maestro::cmd
