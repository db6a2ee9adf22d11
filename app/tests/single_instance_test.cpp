#include "single_instance.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <future>
#include <random>
#include <thread>

namespace corvane {
namespace {

std::string fresh_name() {
  std::random_device rd;
  return "com.zellow.drive.test-" + std::to_string(rd()) + "-" + std::to_string(::getpid());
}

// Accepts handovers on the primary until `count` arrived.
std::vector<std::vector<std::string>> serve(SingleInstance& primary, int count) {
  std::vector<std::vector<std::string>> got;
  while (static_cast<int>(got.size()) < count) {
    pollfd p{primary.fd(), POLLIN, 0};
    if (::poll(&p, 1, 10000) <= 0) break;
    if (auto args = primary.accept_one()) got.push_back(*args);
  }
  return got;
}

TEST(SingleInstance, NameCarriesIdentifierAndUser) {
  EXPECT_EQ(single_instance_name("com.zellow.drive", 1000), "com.zellow.drive-1000");
}

TEST(SingleInstance, ALaterStartHandsItsArgumentsToTheFirstAndIsToldToExit) {
  const std::string name = fresh_name();
  auto first = SingleInstance::acquire(name, {"/usr/bin/corvane-drive"});
  ASSERT_TRUE(first) << first.error().chain();
  auto* primary = std::get_if<std::unique_ptr<SingleInstance>>(&*first);
  ASSERT_NE(primary, nullptr);

  const std::vector<std::vector<std::string>> starts = {
      {"/usr/bin/corvane-drive", "--minimized"},
      {"/usr/bin/corvane-drive", "", "ünïcødé argument", "--x=a b"},
      {},
  };
  auto later = std::async(std::launch::async, [&] {
    std::vector<bool> handed;
    for (const auto& args : starts) {
      auto r = SingleInstance::acquire(name, args);
      handed.push_back(r && std::holds_alternative<SingleInstance::HandedOver>(*r));
    }
    return handed;
  });
  EXPECT_EQ(serve(**primary, 3), starts);
  EXPECT_EQ(later.get(), std::vector<bool>(3, true));

  first->emplace<SingleInstance::HandedOver>();  // the first instance ends
  auto next = SingleInstance::acquire(name, {});
  ASSERT_TRUE(next);
  EXPECT_TRUE(std::holds_alternative<std::unique_ptr<SingleInstance>>(*next))
      << "the name is free again once its holder is gone";
}

TEST(SingleInstance, AMalformedOrSilentPeerIsDroppedWithoutAnAnswer) {
  const std::string name = fresh_name();
  auto first = SingleInstance::acquire(name, {});
  ASSERT_TRUE(first);
  auto& primary = *std::get<std::unique_ptr<SingleInstance>>(*first);

  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path + 1, name.data(), name.size());
  const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  for (std::string message : {std::string("no terminator"), std::string(70 * 1024, 'a')}) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), len), 0);
    auto writer = std::async(std::launch::async, [&] {
      ::send(fd, message.data(), message.size(), MSG_NOSIGNAL);
      ::shutdown(fd, SHUT_WR);
    });
    pollfd p{primary.fd(), POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 5000), 1);
    EXPECT_FALSE(primary.accept_one());
    writer.get();
    char ack = 0;
    EXPECT_LE(::recv(fd, &ack, 1, 0), 0) << "no acknowledgement for a bad message";
    ::close(fd);
  }
  EXPECT_FALSE(primary.accept_one()) << "nothing waiting";
}

TEST(SingleInstance, HandoverMessageDecodesOnlyWhenEveryArgumentIsTerminated) {
  using Args = std::vector<std::string>;
  EXPECT_EQ(decode_handover(std::string_view("", 0)), Args{});
  EXPECT_EQ(decode_handover(std::string_view("a\0", 2)), (Args{"a"}));
  EXPECT_EQ(decode_handover(std::string_view("a\0\0", 3)), (Args{"a", ""}));
  EXPECT_EQ(decode_handover(std::string_view("a\0b", 3)), std::nullopt);
  EXPECT_EQ(decode_handover(encode_handover({"x", "", "--minimized"})), (Args{"x", "", "--minimized"}));
}

}  // namespace
}  // namespace corvane
