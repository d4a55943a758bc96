// The file helpers in a scratch directory: what reaches the file, and the I/O errors with the
// platform's text.
#include "common/file.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include <fcntl.h>
#include <unistd.h>

#include "test_output.h"

namespace quorl {
namespace {

using testing::read_file;
using testing::ScratchDir;

// F_GETFD fails with EBADF only on a descriptor that is not open, so success or any other errno
// counts as open; the probe reads the descriptor's flags without changing them.
bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1 || errno != EBADF; }

TEST(FileTest, WriteFileCreatesOrTruncatesAndWritesEveryByte) {
  // Each pass uses a fresh scratch directory, and both sync modes must read back exactly the same
  // bytes.
  for (FileSync sync : {FileSync::kNone, FileSync::kData}) {
    SCOPED_TRACE(sync == FileSync::kData ? "synced" : "not synced");
    ScratchDir dir;
    const std::string path = dir.file("out.txt");
    ASSERT_TRUE(write_file(path, "a first, longer text", sync).ok());
    EXPECT_EQ(read_file(path), "a first, longer text");
    // Shorter than the first text, so reading back exactly five bytes proves the file was
    // truncated, and the embedded NUL proves the length comes from the view rather than from a C
    // string.
    ASSERT_TRUE(write_file(path, std::string_view("sh\0rt", 5), sync).ok());
    EXPECT_EQ(read_file(path), std::string("sh\0rt", 5));
    // An empty write still truncates an existing file to zero bytes.
    ASSERT_TRUE(write_file(path, "", sync).ok());
    EXPECT_EQ(read_file(path), "");
    const std::string large(1 << 20, 'q');  // more than one pipe or page of buffering
    ASSERT_TRUE(write_file(path, large, sync).ok());
    EXPECT_EQ(read_file(path), large);
  }
}

TEST(FileTest, FailuresAreIoErrorsWithThePlatformText) {
  ScratchDir dir;
  // Only the text before the NUL names a real place, the file "cut", which the check further down
  // expects never to be created.
  std::string with_nul = dir.file("cut");
  with_nul += std::string("\0.txt", 5);
  struct Row {
    const char* name;
    std::string path;
    const char* message;
  };
  // The messages are the platform's error texts for opening under a missing directory, opening a
  // directory for writing, and writing to /dev/full, which opens fine but fails every write.
  const Row rows[] = {
      {"missing directory", dir.file("missing/out.txt"), "No such file or directory"},
      {"a directory", dir.path().string(), "Is a directory"},
      {"NUL byte in the path", with_nul, kNulInPathMessage},
      {"a device that is always full", "/dev/full", "No space left on device"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const Status written = write_file(row.path, "bytes", FileSync::kNone);
    ASSERT_FALSE(written.ok());
    EXPECT_EQ(written.error().kind, ErrorKind::kIo);
    EXPECT_EQ(written.error().message, row.message);
  }
  // A failed write creates no missing parent directory.
  EXPECT_FALSE(std::filesystem::exists(dir.file("missing")));
  EXPECT_FALSE(std::filesystem::exists(dir.file("cut")));  // not written up to the NUL either

  // A directory opened read-only yields a valid descriptor that rejects writes, so this error
  // comes from writing, not from opening.
  UniqueFd read_only(::open(dir.path().c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(read_only);
  const Status to_read_only = write_all(read_only.get(), "bytes");
  ASSERT_FALSE(to_read_only.ok());
  EXPECT_EQ(to_read_only.error().message, "Bad file descriptor");
  EXPECT_TRUE(write_all(read_only.get(), "").ok());  // nothing to write is never an error
}

TEST(FileTest, UniqueFdClosesWhatItHolds) {
  int first = -1;
  {
    UniqueFd held(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    first = held.get();
    ASSERT_TRUE(held);
    // Moving leaves the source empty and false while the descriptor stays open under its new
    // owner.
    UniqueFd moved = std::move(held);
    EXPECT_FALSE(held);
    EXPECT_EQ(moved.get(), first);
    EXPECT_TRUE(is_open(first));

    UniqueFd second(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    const int second_fd = second.get();
    moved = std::move(second);  // closes the first descriptor, takes the second
    EXPECT_FALSE(is_open(first));
    EXPECT_EQ(moved.get(), second_fd);
    // first now names the second descriptor, so the check after the scope shows the destructor
    // closed whatever moved held.
    first = second_fd;
  }
  EXPECT_FALSE(is_open(first));
}

}  // namespace
}  // namespace quorl
