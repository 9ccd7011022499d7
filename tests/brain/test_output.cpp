// The checked writes: a write to standard output or standard error that fails
// once, with the stream writable again right after, is still reported. The
// failures are real ones: the stream points at a full pipe that does not
// block, where a write fails with EAGAIN until the pipe is read.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "output.h"

using namespace brain;

namespace {

// One standard stream pointed at a fresh non-blocking pipe while the object
// lives, then restored with its error mark cleared.
class PipedStream {
 public:
  explicit PipedStream(FILE* stream) : stream_(stream), fd_(fileno(stream)) {
    std::fflush(stream_);
    saved_ = dup(fd_);
    EXPECT_EQ(pipe(pipe_), 0);
    fcntl(pipe_[0], F_SETFL, O_NONBLOCK);
    fcntl(pipe_[1], F_SETFL, O_NONBLOCK);
    dup2(pipe_[1], fd_);
  }
  ~PipedStream() {
    std::fflush(stream_);
    dup2(saved_, fd_);
    close(saved_);
    close(pipe_[0]);
    close(pipe_[1]);
    std::clearerr(stream_);
  }

  // Until the next read, every write to the stream fails with EAGAIN.
  void fill() {
    const std::string chunk(4096, '#');
    while (write(pipe_[1], chunk.data(), chunk.size()) > 0) {
    }
    ASSERT_EQ(errno, EAGAIN);
  }

  std::string read_all() {
    std::string out;
    char buf[4096];
    for (ssize_t n; (n = read(pipe_[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
    return out;
  }

 private:
  FILE* stream_;
  int fd_, saved_ = -1;
  int pipe_[2] = {-1, -1};
};

// The report of OutputError from f, or "no error".
template <class F>
std::string error_of(F f) {
  try {
    f();
  } catch (const OutputError& e) {
    return e.what();
  }
  return "no error";
}

}  // namespace

// A piece whose flush failed is gone, and the stream works again at once; the
// final checked flush still reports the loss, so the run cannot end as if the
// answer were whole.
TEST(CheckedOutput, APieceLostOnceIsReportedAtTheFinalFlush) {
  PipedStream out(stdout);
  write_stdout("one ");
  EXPECT_TRUE(flush_stdout());
  out.fill();
  write_stdout("two ");
  EXPECT_FALSE(flush_stdout());
  out.read_all();
  write_stdout("three");
  EXPECT_TRUE(flush_stdout());
  write_stdout("\n");
  EXPECT_EQ(error_of(flush_stdout_checked), "failed writing to standard output");
  // The C library here drops the piece that failed; another may keep it for a later flush.
  const std::string written = out.read_all();
  EXPECT_TRUE(written == "three\n" || written == "two three\n") << written;
}

TEST(CheckedOutput, AFinalFlushThatFailsGivesItsReason) {
  PipedStream out(stdout);
  out.fill();
  write_stdout("\n");
  EXPECT_EQ(error_of(flush_stdout_checked), std::string("failed writing to standard output: ") + std::strerror(EAGAIN));
}

// A line written unchecked (as the engine writes its status lines) that failed
// once: the check after the call and every later line report it, nothing more
// is written, and only the failure report itself still goes out.
TEST(CheckedOutput, AStandardErrorLineLostOnceStopsEveryLaterLine) {
  PipedStream err(stderr);
  EXPECT_EQ(error_of(check_stderr), "no error");
  err.fill();
  std::fprintf(stderr, "[engine] a status line\n");
  EXPECT_EQ(err.read_all().find("status line"), std::string::npos);
  EXPECT_EQ(error_of(check_stderr), "failed writing to standard error");
  EXPECT_EQ(error_of([] { write_stderr("loaded\n"); }), "failed writing to standard error");
  report_stderr("chat_probe: failed writing to standard error\n");
  EXPECT_EQ(err.read_all(), "chat_probe: failed writing to standard error\n");
}

TEST(CheckedOutput, AStandardErrorWriteThatFailsGivesItsReason) {
  PipedStream err(stderr);
  err.fill();
  EXPECT_EQ(error_of([] { write_stderr("ram 1.0 GB\n"); }),
            std::string("failed writing to standard error: ") + std::strerror(EAGAIN));
}
