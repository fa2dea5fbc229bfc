// Byte streams: the program's standard input, output and error, and the pipes
// of child processes, behind two small interfaces that tests can replace.
#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tavrik::io {

extern const Sentinel kEOF;  // "EOF": the orderly end of a stream

// What the system reads and writes through: a file descriptor, or on Windows
// a HANDLE.
#ifdef _WIN32
using NativeHandle = void*;
inline constexpr NativeHandle kNoHandle = nullptr;
#else
using NativeHandle = int;
inline constexpr NativeHandle kNoHandle = -1;
#endif

// The process's standard streams. On Windows they are read and written as
// raw bytes: no line-ending translation, no end at 0x1A.
NativeHandle StandardInput();
NativeHandle StandardOutput();
NativeHandle StandardError();

class Reader {
 public:
  virtual ~Reader() = default;
  // Reads at most `n` bytes into `buf`; returns how many (at least 1), or
  // fails with kEOF at the end of the stream, or with the read's error.
  virtual Result<size_t> Read(char* buf, size_t n) = 0;
  // The descriptor or handle read, for waiting on it beside others;
  // kNoHandle if none.
  virtual NativeHandle fd() const { return kNoHandle; }
};

class Writer {
 public:
  virtual ~Writer() = default;
  // Writes all of `data` or fails.
  virtual Status Write(std::string_view data) = 0;
};

// Over a descriptor or handle it does not own. Interrupted calls are
// retried. A closed pipe reads as kEOF on every platform.
class FdReader : public Reader {
 public:
  explicit FdReader(NativeHandle fd) : fd_(fd) {}
  Result<size_t> Read(char* buf, size_t n) override;
  NativeHandle fd() const override { return fd_; }

 private:
  NativeHandle fd_;
};

class FdWriter : public Writer {
 public:
  explicit FdWriter(NativeHandle fd) : fd_(fd) {}
  Status Write(std::string_view data) override;

 private:
  NativeHandle fd_;
};

// For tests: reads from a fixed text, in pieces of at most `chunk` bytes.
class StringReader : public Reader {
 public:
  explicit StringReader(std::string data, size_t chunk = SIZE_MAX)
      : data_(std::move(data)), chunk_(chunk) {}
  Result<size_t> Read(char* buf, size_t n) override;

 private:
  std::string data_;
  size_t pos_ = 0;
  size_t chunk_;
};

// For tests: collects what is written. Thread-safe.
class StringWriter : public Writer {
 public:
  Status Write(std::string_view data) override {
    std::lock_guard lock(mu_);
    data_.append(data);
    return {};
  }
  std::string str() const {
    std::lock_guard lock(mu_);
    return data_;
  }

 private:
  mutable std::mutex mu_;
  std::string data_;
};

}  // namespace tavrik::io
