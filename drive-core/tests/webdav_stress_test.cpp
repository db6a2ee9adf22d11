// Sixteen clients at once against the WebDAV server over the real engine,
// cache and a fake cloud drive, on overlapping paths with every method.
// Bodies describe themselves, so any answer can be judged by what some
// interleaving of the requests allows; at the end, with all quiet, the
// drive seen through the server must be the service's drive exactly.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <pugixml.hpp>

#include "drive_stack.hpp"
#include "webdav/backend.hpp"
#include "webdav_fixture.hpp"

namespace drive_core::testing {
namespace {

// "S/B" and "S/C" take turns: MOVE renames one into the other.
const std::vector<std::string> kFolders = {"S", "S/A", "S/B", "S/C"};
const std::vector<std::string> kFiles = {"S/f.txt", "S/A/f1.txt", "S/A/f2.txt", "S/B/f1.txt", "S/B/g.txt"};

// "c{client}-k{op}-{path};" repeated: a body that names its writer and can
// be checked whole.
std::string body_of(int client, int op, const std::string& path) {
  const std::string unit = fmt::format("c{}-k{}-{};", client, op, path);
  std::string body;
  for (int i = 0, n = 1 + (client * 131 + op * 37) % 700; i < n; ++i) body += unit;
  return body;
}

// True when the bytes are one whole body_of() of some write.
bool is_whole_body(const std::string& bytes) {
  const std::size_t end = bytes.find(';');
  if (end == std::string::npos || !bytes.starts_with("c")) return false;
  const std::string_view unit(bytes.data(), end + 1);
  if (bytes.size() % unit.size() != 0) return false;
  for (std::size_t at = 0; at < bytes.size(); at += unit.size()) {
    if (std::string_view(bytes).substr(at, unit.size()) != unit) return false;
  }
  return true;
}

class WebdavStress : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const auto& folder : kFolders) {
      if (folder != "S/C") stack_.drive().add_folder(folder);
    }
    for (const auto& file : kFiles) stack_.drive().add_file(file, body_of(99, 0, file));
  }

  RawAnswer send(const std::string& method, const std::string& path, const std::string& extra_headers = "",
                 const std::string& body = "") {
    std::string request = fmt::format("{} {}/{} HTTP/1.1\r\nHost: 127.0.0.1\r\n", method, server_.prefix(), path);
    request += extra_headers;
    if (!body.empty() || method == "PUT") request += fmt::format("Content-Length: {}\r\n", body.size());
    request += "\r\n" + body;
    return exchange(server_.port(), request);
  }

  std::string destination(const std::string& path) const {
    return fmt::format("Destination: http://127.0.0.1:{}{}/{}\r\n", server_.port(), server_.prefix(), path);
  }

  // Records an answer outside what any interleaving allows.
  void judge(bool allowed, const std::string& what, const RawAnswer& answer) {
    if (allowed) return;
    std::lock_guard lock(faults_mutex_);
    faults_.push_back(fmt::format("{} -> {} {}", what, answer.status, answer.body.substr(0, 200)));
  }

  void run_client(int client) {
    std::mt19937 random(static_cast<unsigned>(client * 7919 + 1));
    const auto pick = [&](const std::vector<std::string>& from) { return from[random() % from.size()]; };
    const auto in = [](int status, std::initializer_list<int> allowed) {
      return std::find(allowed.begin(), allowed.end(), status) != allowed.end();
    };
    for (int op = 0; op < kOps; ++op) {
      const std::string file = pick(kFiles);
      const std::string what = fmt::format("client {} op {}", client, op);
      switch (random() % 10) {
        case 0:
        case 1: {
          RawAnswer a = send("PUT", file, "", body_of(client, op, file));
          // 409: the folder went, or the service refused a write that raced
          // another; 412: the file changed between the stat and the upload.
          judge(in(a.status, {201, 204, 409, 412, 423}), what + " PUT " + file, a);
          break;
        }
        case 2:
        case 3: {
          RawAnswer a = send("GET", file);
          judge(in(a.status, {200, 404}), what + " GET " + file, a);
          judge(a.status != 200 || is_whole_body(a.body), what + " GET body of " + file, a);
          break;
        }
        case 4: {
          RawAnswer a = send("HEAD", file);
          judge(in(a.status, {200, 404}), what + " HEAD " + file, a);
          break;
        }
        case 5: {
          const std::string folder = pick(kFolders);
          RawAnswer a = send("PROPFIND", folder, random() % 2 ? "Depth: 1\r\n" : "Depth: 0\r\n");
          judge(in(a.status, {207, 404}), what + " PROPFIND " + folder, a);
          judge(a.status != 207 || pugi::xml_document().load_string(a.body.c_str()), what + " PROPFIND XML", a);
          break;
        }
        case 6: {
          if (random() % 3 == 0) {
            const bool forth = random() % 2 == 0;
            const std::string from = forth ? "S/B" : "S/C", to = forth ? "S/C" : "S/B";
            RawAnswer a = send("MOVE", from, destination(to));
            judge(in(a.status, {201, 409, 423}), what + " MOVE " + from + " " + to, a);
            break;
          }
          const std::string to = pick(kFiles);
          RawAnswer a = send("MOVE", file, destination(to));
          judge(in(a.status, {201, 409, 423}), what + " MOVE " + file + " " + to, a);
          break;
        }
        case 7: {
          if (random() % 3 == 0) {
            const std::string folder = pick(kFolders);
            RawAnswer a = send("MKCOL", folder);
            judge(in(a.status, {201, 409, 423}), what + " MKCOL " + folder, a);
          } else {
            RawAnswer a = send("DELETE", file);
            judge(in(a.status, {204, 409, 423}), what + " DELETE " + file, a);
          }
          break;
        }
        case 8: {
          // A lock, a write under it, its release: the holder is never
          // refused, whoever else writes meanwhile.
          RawAnswer locked = send("LOCK", file, "Timeout: Second-60\r\n");
          judge(in(locked.status, {200, 423}), what + " LOCK " + file, locked);
          if (locked.status != 200) break;
          const std::string token = locked.header("Lock-Token");
          RawAnswer put = send("PUT", file, "If: (" + token + ")\r\n", body_of(client, op, file));
          judge(in(put.status, {201, 204, 409, 412}), what + " PUT under own lock " + file, put);
          RawAnswer unlocked = send("UNLOCK", file, "Lock-Token: " + token + "\r\n");
          judge(unlocked.status == 204, what + " UNLOCK " + file, unlocked);
          break;
        }
        default: {
          RawAnswer a = send("PROPPATCH", file, "Content-Type: text/xml\r\n",
                             R"(<?xml version="1.0"?><D:propertyupdate xmlns:D="DAV:"><D:set><D:prop>)"
                             R"(<D:Win32FileAttributes>00000020</D:Win32FileAttributes></D:prop></D:set>)"
                             R"(</D:propertyupdate>)");
          judge(a.status == 207, what + " PROPPATCH " + file, a);
          RawAnswer o = send("OPTIONS", file);
          judge(o.status == 200, what + " OPTIONS", o);
        }
      }
    }
  }

  static constexpr int kClients = 16;
  static constexpr int kOps = 40;

  DriveStack stack_;
  WebdavServer server_{webdav::engine_backend(stack_.engine())};
  std::mutex faults_mutex_;
  std::vector<std::string> faults_;
};

TEST_F(WebdavStress, SixteenClientsOnOverlappingPaths) {
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) clients.emplace_back([this, c] { run_client(c); });
  for (auto& t : clients) t.join();

  EXPECT_THAT(faults_, ::testing::IsEmpty());
  // The service was there all along: nothing may have taken the drive offline.
  EXPECT_TRUE(stack_.engine()->is_online());

  // All quiet: every folder lists the service's children, every file reads
  // as the service holds it.
  std::map<std::string, std::set<std::string>> children;
  for (const std::string& path : stack_.drive().paths()) {
    std::string plain = path.ends_with('/') ? path.substr(0, path.size() - 1) : path;
    const std::size_t slash = plain.rfind('/');
    children[slash == std::string::npos ? "" : plain.substr(0, slash)].insert(plain);
  }
  for (const std::string& path : stack_.drive().paths()) {
    if (path.ends_with('/')) {
      const std::string folder = path.substr(0, path.size() - 1);
      RawAnswer a = send("PROPFIND", folder, "Depth: 1\r\n");
      ASSERT_EQ(a.status, 207) << folder;
      pugi::xml_document doc;
      ASSERT_TRUE(doc.load_string(a.body.c_str())) << folder;
      std::set<std::string> listed;
      for (const auto& href : doc.select_nodes("//*[local-name()='href']")) {
        std::string text = href.node().text().get();
        text = text.substr(text.find(server_.prefix()) + server_.prefix().size() + 1);
        if (text.ends_with('/')) text.pop_back();
        if (text != folder) listed.insert(text);
      }
      EXPECT_EQ(listed, children[folder]) << folder;
    } else {
      RawAnswer a = send("GET", path);
      ASSERT_EQ(a.status, 200) << path;
      EXPECT_TRUE(a.body == stack_.drive().content(path).value()) << path;
    }
  }
}

}  // namespace
}  // namespace drive_core::testing
