// Owned file descriptors and whole-buffer file output, with failures as I/O errors.
//
// Every write here hands over the whole byte string: an interrupted write is repeated, a partial
// write continues with the rest, and a write that accepts nothing fails.
//
//   Status written = write_file("out.svg", svg_text, FileSync::kData);
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "common/error.h"

namespace quorl {

// UniqueFd owns one file descriptor and closes it when destroyed.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(std::exchange(other.fd_, -1));
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  // reset closes the held descriptor, if any, and takes `fd` instead.
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// The message of a write that accepted no bytes.
inline constexpr const char* kWriteZeroMessage = "failed to write whole buffer";
// The refusal of a path that the platform would silently cut at a NUL byte.
inline constexpr const char* kNulInPathMessage = "file name contained an unexpected NUL byte";

// io_error is the I/O failure whose text is the platform's description of `errno_value`.
Error io_error(int errno_value);

// check_path refuses a path holding a NUL byte.
Status check_path(std::string_view path);

// write_all writes every byte of `bytes` to `fd`.
Status write_all(int fd, std::string_view bytes);

enum class FileSync { kNone, kData };

// write_file creates `path` or truncates it, writes `bytes`, optionally syncs the file to storage
// and closes it. On a failure the file keeps what was written before it.
Status write_file(const std::string& path, std::string_view bytes, FileSync sync);

}  // namespace quorl
