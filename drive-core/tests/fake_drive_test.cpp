// The stateful fake drive, spoken to by the real API client and engine over
// real HTTP: the other tests trust it to behave like the service.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "drive_stack.hpp"
#include "stored_node.hpp"

namespace drive_core::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Paths of the nodes, in the order given.
std::vector<std::string> paths_of(const std::vector<api::DriveNode>& nodes) {
  std::vector<std::string> out;
  for (const api::DriveNode& n : nodes) out.push_back(n.path);
  return out;
}

class FakeDriveTest : public ::testing::Test {
 protected:
  api::ApiClient& api() { return stack_.api(); }
  FakeDrive& drive() { return stack_.drive(); }

  // Each call writes a new file local-N under the stack's root; the files_ counter keeps the names
  // distinct.
  fs::path local_file(const std::string& content) {
    fs::path path = stack_.root() / ("local-" + std::to_string(++files_));
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }
  // replace names an existing path to overwrite, and if_match the etag that path is expected to
  // still have.
  Result<api::DriveNode> upload(const std::string& folder, const std::string& name, const std::string& content,
                                std::optional<std::string> replace = {}, std::optional<std::string> if_match = {}) {
    return api().upload({folder, local_file(content), name, std::move(replace), std::move(if_match)});
  }
  // Downloads to the same file each time, overwriting it, using the node's content endpoint and
  // passing node.size along.
  std::string download(const api::DriveNode& node) {
    fs::path to = stack_.root() / "download";
    auto endpoint = content_endpoint(node);
    // EXPECT rather than ASSERT, because ASSERT needs a function that returns void and this one
    // returns a string.
    EXPECT_TRUE(endpoint.has_value());
    auto done = api().download_to_file(api().drive_url(*endpoint), to, node.size);
    EXPECT_TRUE(done.has_value()) << done.error().chain();
    std::stringstream text;
    text << std::ifstream(to, std::ios::binary).rdbuf();
    return text.str();
  }

  // A page size of 2 makes the four children of Jobs span two pages.
  DriveStack stack_{FakeDriveOptions{.page_size = 2}};
  int files_ = 0;
};

TEST_F(FakeDriveTest, TreeComesInPagesFoldersFirst) {
  // The files are added out of order; pages list folders first, then by name.
  for (std::string name : {"e.txt", "a.txt", "c.txt"}) drive().add_file("Jobs/" + name, name);
  drive().add_folder("Jobs/Sub");
  drive().add_folder("Jobs/Sub/Deeper");

  auto first = api().tree_page("Jobs", 1);
  ASSERT_TRUE(first.has_value()) << first.error().chain();
  EXPECT_THAT(paths_of(first->nodes), ElementsAre("Jobs/Sub", "Jobs/a.txt"));
  // The total counts only the direct children: Sub and the three files, not Sub/Deeper.
  EXPECT_EQ(first->total, 4);
  EXPECT_EQ(first->per_page, 2);
  EXPECT_TRUE(first->has_more);
  auto last = api().tree_page("Jobs", 2);
  ASSERT_TRUE(last.has_value());
  EXPECT_THAT(paths_of(last->nodes), ElementsAre("Jobs/c.txt", "Jobs/e.txt"));
  EXPECT_FALSE(last->has_more);
  // A page past the end gives no nodes rather than an error.
  EXPECT_TRUE(api().tree_page("Jobs", 3)->nodes.empty());

  // The engine follows the pages.
  auto listed = stack_.engine()->list_folder("Jobs");
  ASSERT_TRUE(listed.has_value()) << listed.error().chain();
  EXPECT_EQ(listed->size(), 4u);
  EXPECT_TRUE(api().tree_page("Missing", 1).error().has(ErrorKind::NotFound));
}

TEST_F(FakeDriveTest, ResolveAndContent) {
  drive().add_file("Jobs/a b.pdf", "PDF bytes");
  auto node = api().resolve_path("Jobs/a b.pdf");
  ASSERT_TRUE(node.has_value()) << node.error().chain();
  EXPECT_EQ(node->type, "file");
  // 9 is the length of "PDF bytes". The space in the name must survive the path lookup and the
  // download URL.
  EXPECT_EQ(node->entity_type, "project_file");
  EXPECT_EQ(node->size, 9);
  // The etag seen through the API matches the fake drive's own record of the node.
  EXPECT_EQ(node->etag, drive().node("Jobs/a b.pdf").value()["etag"]);
  EXPECT_EQ(download(*node), "PDF bytes");
  EXPECT_TRUE(api().resolve_path("Jobs")->is_folder());
  // The empty path resolves to the root folder.
  EXPECT_TRUE(api().resolve_path("")->is_folder());
  EXPECT_TRUE(api().resolve_path("Jobs/none.pdf").error().has(ErrorKind::NotFound));
}

TEST_F(FakeDriveTest, UploadCreatesReplacesAndChecksTheEtag) {
  drive().add_folder("Jobs");
  auto created = upload("Jobs", "a.txt", "one");
  ASSERT_TRUE(created.has_value()) << created.error().chain();
  EXPECT_EQ(created->path, "Jobs/a.txt");

  // Replacing with the current etag gives a new etag but keeps the entity id, so the same file is
  // updated in place.
  auto replaced = upload("Jobs", "a.txt", "two", "Jobs/a.txt", created->etag);
  ASSERT_TRUE(replaced.has_value()) << replaced.error().chain();
  EXPECT_NE(replaced->etag, created->etag);
  EXPECT_EQ(replaced->entity_id, created->entity_id);
  EXPECT_EQ(drive().content("Jobs/a.txt"), "two");

  // The first etag is stale now, so the upload is refused as Stale and the content stays "two".
  auto stale = upload("Jobs", "a.txt", "three", "Jobs/a.txt", created->etag);
  ASSERT_FALSE(stale.has_value());
  EXPECT_THAT(stale.error().message(), HasSubstr("changed since"));
  EXPECT_TRUE(stale.error().has(ErrorKind::Stale));
  // Without a replace path, an existing name is refused, but not as Stale.
  auto taken = upload("Jobs", "a.txt", "again");  // exists, no replace_path
  ASSERT_FALSE(taken.has_value());
  EXPECT_FALSE(taken.error().has(ErrorKind::Stale)) << taken.error().chain();
  EXPECT_FALSE(upload("Jobs", "b.txt", "x", "Jobs/b.txt").has_value());  // nothing to replace
  EXPECT_TRUE(upload("Nowhere", "a.txt", "x").error().has(ErrorKind::NotFound));
  EXPECT_EQ(drive().content("Jobs/a.txt"), "two");
  EXPECT_FALSE(drive().exists("Jobs/b.txt"));
}

TEST_F(FakeDriveTest, FoldersMovesAndDeletes) {
  // "" is the root. A second create of the same name is refused.
  ASSERT_TRUE(api().create_folder("", "Jobs").has_value());
  auto again = api().create_folder("", "Jobs");
  ASSERT_FALSE(again.has_value());
  EXPECT_THAT(again.error().message(), HasSubstr("already exists"));
  EXPECT_TRUE(api().create_folder("Nowhere", "x").error().has(ErrorKind::NotFound));
  drive().add_file("Jobs/Sub/a.txt", "a");
  drive().add_file("Old/b.txt", "stale");

  // A folder moves with everything below it, over what was at the destination.
  auto moved = api().move_node("Jobs", "Old");
  ASSERT_TRUE(moved.has_value()) << moved.error().chain();
  EXPECT_EQ(moved->path, "Old");
  // paths() lists folders with a trailing slash. Old/b.txt is gone because the moved folder
  // replaced Old.
  EXPECT_THAT(drive().paths(), ElementsAre("Old/", "Old/Sub/", "Old/Sub/a.txt"));
  // Jobs no longer exists after the move.
  EXPECT_TRUE(api().move_node("Jobs", "Elsewhere").error().has(ErrorKind::NotFound));
  // A folder cannot move into its own subtree.
  EXPECT_FALSE(api().move_node("Old", "Old/Sub/Inside").has_value());

  // Delete removes the folder with everything below it; deleting it again reports not found.
  auto gone = api().delete_node("Old");
  ASSERT_TRUE(gone.has_value()) << gone.error().chain();
  EXPECT_TRUE(drive().paths().empty());
  auto missing = api().delete_node("Old");
  ASSERT_FALSE(missing.has_value());
  EXPECT_THAT(missing.error().message(), HasSubstr("not found"));
}

TEST_F(FakeDriveTest, ChangesFollowTheCursor) {
  drive().add_file("a.txt", "a");  // with its change: 1
  drive().add_file("b.txt", "b");  // 2
  drive().add_file("c.txt", "c");  // 3

  // No cursor reads the feed from its start, and the returned cursor marks its end.
  auto all = api().changes_page(std::nullopt);
  ASSERT_TRUE(all.has_value()) << all.error().chain();
  EXPECT_THAT(paths_of(all->nodes), ElementsAre("a.txt", "b.txt", "c.txt"));
  EXPECT_FALSE(all->has_more);
  // From the end cursor there are no nodes, and the cursor comes back unchanged.
  auto none = api().changes_page(all->cursor);
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->nodes.empty());
  EXPECT_EQ(none->cursor, all->cursor);

  // Adding b.txt again replaces its content and records a new change, so the old cursor now brings
  // only b.txt.
  drive().add_file("b.txt", "b2");
  auto one = api().changes_page(all->cursor);
  ASSERT_TRUE(one.has_value());
  EXPECT_THAT(paths_of(one->nodes), ElementsAre("b.txt"));

  // The engine stores what the feed brings.
  ASSERT_TRUE(stack_.engine()->sync_changes().has_value());
  auto cached = stored_node(stack_.cache(), "b.txt");
  ASSERT_TRUE(cached.has_value());
  EXPECT_EQ((*cached)["size"], 2);
}

// Ending a fake cloud ends its own connections only: a connection of
// another listener that shares its port number on another loopback address
// stays usable.
TEST(FakeCloudTeardown, LeavesOtherSocketsAlone) {
  auto cloud = std::make_unique<FakeCloud>();
  sockaddr_in other{};
  other.sin_family = AF_INET;
  other.sin_port = htons(static_cast<std::uint16_t>(cloud->port()));
  other.sin_addr.s_addr = htonl(0x7F000002);  // 127.0.0.2
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&other), sizeof other), 0) << std::strerror(errno);
  ASSERT_EQ(::listen(listener, 1), 0);
  const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&other), sizeof other), 0);
  // Accepts the test's own connection on the second listener.
  const int accepted = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(accepted, 0);

  cloud.reset();

  // MSG_NOSIGNAL makes a broken connection return an error instead of raising SIGPIPE.
  EXPECT_EQ(::send(client, "ping", 4, MSG_NOSIGNAL), 4);
  char buffer[4];
  // MSG_WAITALL waits for all four bytes.
  EXPECT_EQ(::recv(accepted, buffer, sizeof buffer, MSG_WAITALL), 4);
  EXPECT_EQ(::send(accepted, "pong", 4, MSG_NOSIGNAL), 4) << std::strerror(errno);
  // Closes all three descriptors.
  for (int fd : {accepted, client, listener}) ::close(fd);
}

}  // namespace
}  // namespace drive_core::testing
