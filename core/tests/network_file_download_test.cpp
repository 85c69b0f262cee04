// Downloads written into files as they arrive: what the file holds and its
// digest, and that no file is left behind by any failure.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "network/file_download.hpp"
#include "support/fake_service_suite.hpp"
#include "support/run.hpp"

namespace kinovel {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::FakeServiceSuite;
using testing::run;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// A folder of its own for each test, removed with everything in it.
class Folder {
 public:
  Folder() {
    std::string name = (fs::temp_directory_path() / "kinovel-file-XXXXXX").string();
    if (!mkdtemp(name.data())) throw std::runtime_error("mkdtemp failed");
    path_ = name;
  }
  ~Folder() { fs::remove_all(path_); }
  fs::path operator/(const char* name) const { return path_ / name; }
  std::vector<fs::path> entries() const {
    return {fs::directory_iterator(path_), fs::directory_iterator()};
  }

 private:
  fs::path path_;
};

// The digests of FIPS 180-2's examples (what hashlib.sha256 gives too).
TEST(FileSink, DigestAndBytesWhateverThePieces) {
  const std::string million(1'000'000, 'a');
  struct Row {
    std::vector<std::string> pieces;
    const char* sha256;
  };
  const std::vector<Row> rows = {
      {{}, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {{"a", "", "bc"}, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {{million.substr(0, 1), million.substr(1, 65535), million.substr(65536)},
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  Folder folder;
  for (const Row& row : rows) {
    const fs::path path = folder / "file";
    std::string whole;
    {
      FileSink sink(path.string());
      ASSERT_TRUE(sink.is_open());
      for (const std::string& piece : row.pieces) {
        ASSERT_TRUE(sink.append(piece.data(), piece.size()));
        whole += piece;
      }
      ReceivedFile received;
      ASSERT_TRUE(sink.finish(received));
      EXPECT_EQ(received.sha256, row.sha256);
      EXPECT_EQ(received.size, whole.size());
    }
    EXPECT_EQ(read_file(path), whole);  // kept once finished
    fs::remove(path);
  }
}

TEST(FileSink, RestartForgetsEarlierBytesAndUnfinishedFilesGo) {
  Folder folder;
  const fs::path path = folder / "file";
  {
    FileSink sink(path.string());
    ASSERT_TRUE(sink.append("partial body", 12));
    ASSERT_TRUE(sink.restart());
    ASSERT_TRUE(sink.append("abc", 3));
    ReceivedFile received;
    ASSERT_TRUE(sink.finish(received));
    EXPECT_EQ(received.sha256, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  }
  EXPECT_EQ(read_file(path), "abc");
  {
    FileSink unfinished((folder / "other").string());
    ASSERT_TRUE(unfinished.append("abc", 3));
  }
  EXPECT_FALSE(fs::exists(folder / "other"));
  // A name already taken is refused and what has it left alone.
  {
    FileSink taken(path.string());
    EXPECT_FALSE(taken.is_open());
    EXPECT_EQ(taken.errno_value(), EEXIST);
  }
  EXPECT_EQ(read_file(path), "abc");
}

class FileDownloads : public FakeServiceSuite<> {
 protected:
  void SetUp() override { fake_->reset(); }

  static ServiceClient client() {
    ServiceClient c(fake_->base_url(), "kv_test");
    c.retry_base_delay_ms = 1;
    return c;
  }
  static void route(const std::string& path, json responses) {
    fake_->route(json{{"method", "GET"}, {"path", "/api/v2" + path}, {"responses", std::move(responses)}}.dump());
  }
  static CoreResult<FileDownload> download(const std::string& path, const fs::path& into) {
    const ServiceClient c = client();
    return run(download_to_file(c, fake_->base_url() + path, c.api_key, into.string()));
  }

};

TEST_F(FileDownloads, TheFileHoldsTheFinalAnswersBody) {
  const std::size_t size = (5 << 20) + 17;  // several receive buffers
  route("/big", json::array({{{"status", 503}, {"body", "busy"}}, {{"body_size", size}}}));
  route("/moved", json::array({{{"status", 302}, {"headers", {{"Location", "/api/v2/there"}}}, {"body", "gone"}}}));
  route("/there", json::array({{{"body", "abc"}}}));
  Folder folder;

  auto big = download("/big", folder / "big");
  ASSERT_TRUE(big.has_value()) << big.error().message();
  EXPECT_EQ(big->file_errno, 0);
  EXPECT_EQ(big->file.size, size);
  EXPECT_TRUE(read_file(folder / "big") == testing::pattern_bytes(size));  // the retry's body only

  auto moved = download("/moved", folder / "moved");
  ASSERT_TRUE(moved.has_value()) << moved.error().message();
  EXPECT_EQ(read_file(folder / "moved"), "abc");
  EXPECT_EQ(moved->file.sha256, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST_F(FileDownloads, NoFailureLeavesAFile) {
  route("/missing", json::array({{{"status", 404}, {"body_json", {{"detail", "no such file"}}}}}));
  route("/down", json::array({{{"status", 503}, {"body", "busy"}}}));
  route("/dropped", json::array({{{"drop", true}}}));
  Folder folder;
  for (const char* path : {"/missing", "/down", "/dropped"}) {
    auto result = download(path, folder / "file");
    EXPECT_FALSE(result.has_value()) << path;
    EXPECT_TRUE(folder.entries().empty()) << path;
  }
  auto missing = download("/missing", folder / "file");
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().message().find("404"), std::string::npos) << missing.error().message();

  // The local side's failure is an errno, checked before anything is sent.
  fake_->reset();
  route("/there", json::array({{{"body", "abc"}}}));
  auto nowhere = download("/there", folder / "no-folder" / "file");
  ASSERT_TRUE(nowhere.has_value());
  EXPECT_EQ(nowhere->file_errno, ENOENT);
  EXPECT_EQ(json::parse(fake_->log()).size(), 0u);
}

}  // namespace
}  // namespace kinovel
