/*
 * Writes whole buffers through descriptors that UniqueFd closes on every return, so an early
 * return from write_file after a failed write or fsync never leaks the descriptor.
 */
#include "common/file.h"

#include <cerrno>
#include <cstring>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

namespace quorl {

void UniqueFd::reset(int fd) {
  // close() is not retried on EINTR: on Linux the descriptor is released either way.
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

Error io_error(int errno_value) { return Error{ErrorKind::kIo, std::system_category().message(errno_value)}; }

Status check_path(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) return Error{ErrorKind::kIo, kNulInPathMessage};
  return {};
}

// A short write drops the bytes it took and loops: of 10 bytes, a write that takes 4 leaves 6 for
// the next call.
Status write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return io_error(errno);
    }
    if (written == 0) return Error{ErrorKind::kIo, kWriteZeroMessage};
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return {};
}

Status write_file(const std::string& path, std::string_view bytes, FileSync sync) {
  // Checked first because c_str() would end the path at the NUL and open a different file.
  QUORL_TRY(check_path(path));
  UniqueFd file;
  do {
    file.reset(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  } while (!file && errno == EINTR);
  if (!file) return io_error(errno);
  QUORL_TRY(write_all(file.get(), bytes));
  if (sync == FileSync::kData && ::fsync(file.get()) != 0) return io_error(errno);
  return {};
}

}  // namespace quorl
