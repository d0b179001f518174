/*
 * Checks how secrets and answers are read from a file descriptor, with pipes for scripted input
 * and a pseudo-terminal for a person typing. In the terminal tests ReadPassword runs on a second
 * thread while the test waits for each prompt and types a reply. The two threads share the prompt
 * text, which a mutex guards.
 */
#include "cli/input.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <termios.h>
#include <unistd.h>

#include <mutex>
#include <thread>

#include "base/files.h"
#include "base/unique_fd.h"
#include "testutil/testutil.h"

namespace lumadora::cli {
namespace {

using namespace std::chrono_literals;

// A pipe holding `input`, its writing end closed: what a shell hands a piped command.
base::UniqueFd PipeWith(const std::string& input) {
  int fds[2];
  EXPECT_EQ(pipe(fds), 0);
  base::UniqueFd reader(fds[0]);
  base::UniqueFd writer(fds[1]);
  // Nothing reads yet, so the input must fit in the pipe's buffer or this write would block
  // forever. The longest input here is 5000 bytes, well below the Linux default of 64 KiB.
  EXPECT_TRUE(base::WriteAll(writer.get(), input).ok());
  // The writer closes as it goes out of scope; without that, a reader waiting for the end of input
  // would hang.
  return reader;
}

// Line feeds and carriage returns are stripped from the end in any mix and number, so
// "s3cret\n\r\n\n" gives "s3cret", while "a\nb\n" keeps its inner break. Empty input is a valid
// result, not an error.
TEST(ReadPassword, PipedInputLosesOnlyItsTrailingLineBreaks) {
  struct Case {
    const char* name;
    std::string input;
    std::string want;
  };
  const Case cases[] = {
      {"line feed", "s3cret\n", "s3cret"},
      {"carriage return and line feed", "s3cret\r\n", "s3cret"},
      {"several line breaks", "s3cret\n\r\n\n", "s3cret"},
      {"blanks are part of it", "  two words  \n", "  two words  "},
      {"a line break inside stays", "a\nb\n", "a\nb"},
      {"no line break", "s3cret", "s3cret"},
      {"only a line feed", "\n", ""},
      {"nothing", "", ""},
      {"at most 4096 bytes are read", std::string(5000, 'p'), std::string(4096, 'p')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::UniqueFd in = PipeWith(c.input);
    std::string err;
    auto got = ReadPassword(in.get(), [&](std::string_view s) { err += s; });
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, c.want);
    EXPECT_EQ(err, "") << "no prompt for piped input";
  }
}

TEST(ReadPassword, ReadErrorIsReported) {
  // A directory opens but cannot be read.
  testutil::TempDir dir;
  base::UniqueFd fd(open(dir.Path().c_str(), O_RDONLY | O_DIRECTORY));
  ASSERT_TRUE(fd.valid());
  auto got = ReadPassword(fd.get(), [](std::string_view) {});
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().Message().find("read"), std::string::npos) << got.error().Message();
}

// A pseudo-terminal: the program reads the terminal side, the test types on the other.
class Terminal : public ::testing::Test {
 protected:
  void SetUp() override {
    // O_NOCTTY keeps the pseudo-terminal from becoming the controlling terminal of the test
    // process.
    master_ = base::UniqueFd(posix_openpt(O_RDWR | O_NOCTTY));
    ASSERT_TRUE(master_.valid());
    ASSERT_EQ(grantpt(master_.get()), 0);
    // The terminal side can be opened only after this unlock.
    ASSERT_EQ(unlockpt(master_.get()), 0);
    terminal_ = base::UniqueFd(open(ptsname(master_.get()), O_RDWR | O_NOCTTY));
    ASSERT_TRUE(terminal_.valid());
  }

  // Not the plain opposite of EchoOn: both return false when the attributes cannot be read.
  bool EchoOff() {
    struct termios t {};
    return tcgetattr(terminal_.get(), &t) == 0 && (t.c_lflag & ECHO) == 0;
  }
  bool EchoOn() {
    struct termios t {};
    return tcgetattr(terminal_.get(), &t) == 0 && (t.c_lflag & ECHO) != 0;
  }
  std::string Prompts() {
    std::lock_guard<std::mutex> lock(mu_);
    return prompts_;
  }
  // Waits until `prompt` was shown and the terminal stopped echoing, then types `line`.
  void Type(const std::string& prompt, const std::string& line) {
    // Typing before echo is off would let the terminal echo the secret, and Shown would then find
    // it.
    ASSERT_TRUE(testutil::WaitUntil(
        [&] { return Prompts().find(prompt) != std::string::npos && EchoOff(); }, 30s))
        << Prompts();
    ASSERT_TRUE(base::WriteAll(master_.get(), line).ok());
  }
  // What the terminal showed: its echo, if any.
  std::string Shown() {
    int flags = fcntl(master_.get(), F_GETFL);
    // With the terminal side still open, a blocking read would wait for more once the output is
    // drained. The flag stays set on master_ afterwards.
    fcntl(master_.get(), F_SETFL, flags | O_NONBLOCK);
    std::string out;
    char buf[256];
    for (ssize_t n; (n = read(master_.get(), buf, sizeof buf)) > 0;) {
      out.append(buf, static_cast<size_t>(n));
    }
    return out;
  }

  // ReadPassword blocks until both lines are typed, so it needs its own thread. That thread writes
  // got, which is read only after the join.
  base::Result<std::string> ReadWhileTyping(const std::string& first, const std::string& second) {
    base::Result<std::string> got = std::string();
    std::thread reader([&] {
      got = ReadPassword(terminal_.get(), [this](std::string_view s) {
        std::lock_guard<std::mutex> lock(mu_);
        prompts_ += s;
      });
    });
    Type("New password: ", first);
    Type("Confirm: ", second);
    reader.join();
    return got;
  }

  base::UniqueFd master_;
  base::UniqueFd terminal_;
  std::mutex mu_;
  std::string prompts_;
};

TEST_F(Terminal, EntryIsHiddenConfirmedAndTheTerminalRestored) {
  auto got = ReadWhileTyping("hunter2 x\n", "hunter2 x\r\n");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, "hunter2 x");
  // Each prompt is followed by a line feed sent through the same callback, because the typed one
  // is not echoed.
  EXPECT_EQ(Prompts(), "New password: \nConfirm: \n");
  EXPECT_EQ(Shown().find("hunter2"), std::string::npos) << "the entry was echoed";
  EXPECT_TRUE(EchoOn()) << "echo was not turned back on";
}

TEST_F(Terminal, DifferentEntriesFail) {
  auto got = ReadWhileTyping("first\n", "second\n");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "the two entries did not match");
  EXPECT_TRUE(EchoOn());
}

TEST(ReadAnswerLine, TakesOneLineAndLeavesTheRest) {
  base::UniqueFd in = PipeWith("yes please\nmore input");
  EXPECT_EQ(ReadAnswerLine(in.get()), "yes please");
  char rest[32] = {};
  // Had ReadAnswerLine read ahead, these 10 bytes would be missing from the pipe. One byte of rest
  // is kept for the terminator.
  EXPECT_EQ(read(in.get(), rest, sizeof rest - 1), 10);
  EXPECT_STREQ(rest, "more input");
  // The input is used up here, and that gives an empty answer, the same as a blank line would.
  EXPECT_EQ(ReadAnswerLine(in.get()), "");
  base::UniqueFd unterminated = PipeWith("y");
  EXPECT_EQ(ReadAnswerLine(unterminated.get()), "y");
}

}  // namespace
}  // namespace lumadora::cli
