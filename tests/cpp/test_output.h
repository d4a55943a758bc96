// Process-level fixtures shared by the C++ tests: a captured file descriptor, a scratch
// directory and a temporarily changed environment variable.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include <fcntl.h>
#include <unistd.h>

namespace quorl::testing {

// read_file returns a file's bytes, or "<missing>" when it cannot be opened.
inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return "<missing>";
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// holds_a_line tells whether a file holds at least one whole line, as `echo` writes it in one go:
// a shell creates the file of a redirection before anything is written into it.
inline bool holds_a_line(const std::filesystem::path& path) {
  const std::string text = read_file(path);
  return text != "<missing>" && !text.empty() && text.back() == '\n';
}

// ScratchDir is a fresh directory, removed with its content at the end of the test.
class ScratchDir {
 public:
  ScratchDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "quorl-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
    path_ = pattern;
  }
  ~ScratchDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::string file(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

// DescriptorCapture sends a file descriptor (standard output by default) to a file until text()
// is called or it is destroyed.
class DescriptorCapture {
 public:
  explicit DescriptorCapture(int fd = STDOUT_FILENO) : fd_(fd) {
    std::fflush(nullptr);
    saved_ = ::dup(fd_);
    const int file = ::open(dir_.file("captured").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(file, fd_);
    ::close(file);
  }
  ~DescriptorCapture() { restore(); }
  DescriptorCapture(const DescriptorCapture&) = delete;
  DescriptorCapture& operator=(const DescriptorCapture&) = delete;

  // so_far returns what has reached the descriptor until now, still capturing.
  std::string so_far() const { return read_file(dir_.file("captured")); }

  // text restores the descriptor and returns what reached it meanwhile.
  std::string text() {
    restore();
    return read_file(dir_.file("captured"));
  }

 private:
  void restore() {
    if (saved_ < 0) return;
    std::fflush(nullptr);
    ::dup2(saved_, fd_);
    ::close(saved_);
    saved_ = -1;
  }

  ScratchDir dir_;
  int fd_;
  int saved_ = -1;
};

using StdoutCapture = DescriptorCapture;

// StdoutSilenced sends standard output to /dev/null while it lives: for calls that print what a
// test does not read, many times over.
class StdoutSilenced {
 public:
  StdoutSilenced() {
    std::fflush(nullptr);
    saved_ = ::dup(STDOUT_FILENO);
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, STDOUT_FILENO);
    ::close(null);
  }
  ~StdoutSilenced() {
    std::fflush(nullptr);
    ::dup2(saved_, STDOUT_FILENO);
    ::close(saved_);
  }
  StdoutSilenced(const StdoutSilenced&) = delete;
  StdoutSilenced& operator=(const StdoutSilenced&) = delete;

 private:
  int saved_;
};

// ScopedEnv sets an environment variable and puts the old value back at the end.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::string& value) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) old_ = old;
    ::setenv(name_.c_str(), value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_)
      ::setenv(name_.c_str(), old_->c_str(), 1);
    else
      ::unsetenv(name_.c_str());
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

}  // namespace quorl::testing
