// Error chains: kinds, context and the messages.
#include <string>

#include <gtest/gtest.h>

#include "error.hpp"

namespace drive_core {
namespace {

TEST(Error, ChainKeepsOutermostFirstAndKindAnywhere) {
  Error e = Error::auth_expired().context("list folder").context("refresh");
  EXPECT_EQ(e.message(), "refresh");
  EXPECT_EQ(e.chain(), "refresh: list folder: session expired \u2014 sign in again");
  EXPECT_TRUE(e.has(ErrorKind::AuthExpired));
  EXPECT_FALSE(e.has(ErrorKind::NotFound));
  EXPECT_EQ(e.kind(), ErrorKind::AuthExpired);
  EXPECT_EQ(kind_name(e.kind()), "AuthExpired");

  Error plain("boom");
  EXPECT_EQ(plain.kind(), ErrorKind::Other);
  EXPECT_EQ(Error::not_found().message(), "drive path not found");
}

}  // namespace
}  // namespace drive_core
