// Hashes and identifiers.
#include <set>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "crypto.hpp"

namespace drive_core {
namespace {

// The lambda runs twice on this thread's call path, once here and once on a fresh thread. The
// empty input repeats after "abc", so any state left over from an earlier digest would change a
// result.
TEST(Crypto, Sha256AndUuids) {
  // Digests in a row on one thread, and on another, carry nothing over.
  const auto known_digests = [] {
    EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  };
  known_digests();
  std::thread(known_digests).join();
  EXPECT_EQ(sha256_hex("Jobs/a.pdf").size(), 64u);

  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    std::string h = uuid_v4_hyphenated();
    // 36 is 32 hex digits plus four hyphens. Index 14 holds the version digit, and index 19 must
    // be one of 8, 9, a or b.
    ASSERT_EQ(h.size(), 36u);
    EXPECT_EQ(h[8], '-');
    EXPECT_EQ(h[14], '4');
    EXPECT_NE(std::string("89ab").find(h[19]), std::string::npos);
    std::string s = uuid_v4_simple();
    ASSERT_EQ(s.size(), 32u);
    EXPECT_EQ(s.find_first_not_of("0123456789abcdef"), std::string::npos);
    // insert().second is false for a duplicate, so all 100 simple ids must differ.
    EXPECT_TRUE(seen.insert(s).second);
  }
}

}  // namespace
}  // namespace drive_core
