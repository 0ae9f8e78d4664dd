#include "platform/file.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <string>

#include "platform/fatal.hpp"

namespace keytick::platform {
namespace {

// A fresh folder, removed with what it holds when the test that made it returns, whether it
// passed or failed.
class TempFolder {
 public:
  TempFolder() {
    char dir[] = "/tmp/keytick-file-XXXXXX";
    if (::mkdtemp(dir) != nullptr) path_ = dir;
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  ~TempFolder() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  // The path of name in it ("" when it could not be made).
  std::string file(const std::string& name) const {
    return path_.empty() ? "" : path_ + "/" + name;
  }

 private:
  std::string path_;
};

std::string failure(const std::string& path) {
  try {
    readFile(Scope(), path);
  } catch (const Fatal& f) {
    return f.what();
  }
  return "read";
}

TEST(ReadFile, RefusesWhatItCannotOrShouldNotRead) {
  TempFolder folder;
  std::string sparse = folder.file("big");
  int fd = ::open(sparse.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, off_t(kMaxFileSize) + 1), 0);  // nothing stored, nothing read
  ::close(fd);
  struct Row {
    std::string path, report;
  } rows[] = {
      {sparse, "read " + sparse + ": larger than 64 MiB"},
      // A stream has no size to look at: it is refused once it has given more.
      {"/dev/zero", "read /dev/zero: larger than 64 MiB"},
      {"/tmp", "read /tmp: is a directory"},
      {"/nonexistent/w.yaml", "open /nonexistent/w.yaml: no such file or directory"},
  };
  for (const auto& row : rows) EXPECT_EQ(failure(row.path), row.report);
}

TEST(ReadFile, AFifoIsReadOnceItsWriterIsDone) {
  TempFolder folder;
  std::string fifo = folder.file("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto writer = std::async(std::launch::async, [&] {
    int fd = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);  // waits for the reader
    EXPECT_EQ(::write(fd, "a: 1\n", 5), 5);
    ::close(fd);
  });
  EXPECT_EQ(readFile(Scope(), fifo), "a: 1\n");
  writer.get();
}

// A FIFO that never gets a writer would keep keytick from ever seeing a stop request.
TEST(ReadFile, AStopRequestEndsTheWaitForAWriter) {
  TempFolder folder;
  std::string fifo = folder.file("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  Scope ctx;
  auto reading = std::async(std::launch::async, [&] { readFile(ctx, fifo); });
  ctx.cancel();
  EXPECT_THROW(reading.get(), Cancelled);
}

}  // namespace
}  // namespace keytick::platform
