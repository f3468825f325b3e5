/*
 * Checks the warning given for a wallet program that could not be run. Each path is made or left
 * missing in a temporary directory, and wallet_program_warning must return nothing for the
 * runnable one and a text with the right reason for the others.
 */
#include "send/wallet_program.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "support/test_support.h"

namespace quenby {
namespace {

TEST(WalletProgramTest, WarnsAboutAProgramThatCannotBeRun) {
  const std::string dir = test::make_temp_dir();
  test::write_file(dir + "/runs", "#!/bin/sh\n", 0755);
  test::write_file(dir + "/plain", "#!/bin/sh\n", 0644);
  ::mkdir((dir + "/folder").c_str(), 0755);
  // The folder has its execute bits set, so a check of permission alone would let it pass. In
  // "/runs/below" a plain file stands where a directory is needed, hence a different system error
  // from that of a missing file.
  const struct {
    std::string program;
    std::string warning;  // its start; empty for none
  } cases[] = {
      {dir + "/runs", ""},
      {dir + "/missing", "setting QUENBY_WALLET_PROGRAM: \"" + dir + "/missing\" cannot be found (No such file or directory)"},
      {dir + "/runs/below", "setting QUENBY_WALLET_PROGRAM: \"" + dir + "/runs/below\" cannot be found (Not a directory)"},
      {dir + "/folder", "setting QUENBY_WALLET_PROGRAM: \"" + dir + "/folder\" is not a file"},
      {dir + "/plain", "setting QUENBY_WALLET_PROGRAM: \"" + dir + "/plain\" cannot be run by this user (Permission denied)"},
  };
  for (const auto& c : cases) {
    const auto warning = wallet_program_warning(c.program);
    if (c.warning.empty()) {
      EXPECT_EQ(warning, std::nullopt) << c.program;
    } else {
      ASSERT_TRUE(warning.has_value()) << c.program;
      EXPECT_TRUE(warning->starts_with(c.warning)) << *warning;
      EXPECT_NE(warning->find("so every send fails"), std::string::npos) << *warning;
    }
  }
}

}  // namespace
}  // namespace quenby
