/*
 * Reads passwords and answers from a file descriptor. At a terminal a password is asked for twice
 * with echo off, and the original settings are kept in globals so that a signal handler can put
 * them back before the process ends. Because of those globals, only one hidden read may run at a
 * time. Other input is read in blocks up to a limit.
 */
#include "cli/input.h"

#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>

#include "localization/localization.h"

namespace lumadora::cli {
namespace {

using localization::Terminal;

constexpr size_t kLineLimit = 4096;

// The terminal's settings while echo is off, for the signal handler to put back.
struct termios g_saved_termios;
// -1 while there is nothing to restore. g_saved_termios must be filled before this is set.
volatile sig_atomic_t g_echo_off_fd = -1;

constexpr int kRestoreSignals[] = {SIGINT, SIGQUIT, SIGHUP, SIGTERM};

void RestoreAndReraise(int sig) {
  if (g_echo_off_fd >= 0) {
    tcsetattr(g_echo_off_fd, TCSAFLUSH, &g_saved_termios);
  }
  // The signal is blocked while its handler runs, so the raised one is delivered, with the default
  // action, once this returns.
  signal(sig, SIG_DFL);
  raise(sig);
}

// Reads bytes up to a line feed or the end of input, as a terminal in line mode delivers them.
base::Result<std::string> ReadLine(int fd, bool* at_end) {
  std::string line;
  *at_end = false;
  while (true) {
    char c = 0;
    ssize_t n = read(fd, &c, 1);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      return base::Fail(base::Error::Errno(errno, "read"));
    }
    if (n == 0) {
      *at_end = true;
      return line;
    }
    if (c == '\n') {
      return line;
    }
    // Bytes past the limit are still read but dropped, so that the rest of a long line is not left
    // for the next read.
    if (line.size() < kLineLimit) {
      line.push_back(c);
    }
  }
}

// One entry read with echo off.
base::Result<std::string> ReadHidden(int fd, const Output& err, const std::string& prompt) {
  struct termios old_state {};
  if (tcgetattr(fd, &old_state) != 0) {
    return base::Fail(base::Error::Errno(errno, "tcgetattr"));
  }
  struct termios hidden = old_state;
  hidden.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  // Line mode and ICRNL make Enter arrive as the line feed that ends ReadLine, and ISIG keeps the
  // interrupt key working.
  hidden.c_lflag |= ICANON | ISIG;
  hidden.c_iflag |= ICRNL;

  err(prompt);
  // Saved before the handlers and the descriptor are set, so the handler cannot restore unset
  // values; echo goes off last. The way out runs in reverse.
  g_saved_termios = old_state;
  struct sigaction restore {};
  restore.sa_handler = RestoreAndReraise;
  sigemptyset(&restore.sa_mask);
  struct sigaction previous[std::size(kRestoreSignals)];
  for (size_t i = 0; i < std::size(kRestoreSignals); ++i) {
    sigaction(kRestoreSignals[i], &restore, &previous[i]);
  }
  g_echo_off_fd = fd;
  base::Result<std::string> line = std::string();
  // TCSAFLUSH discards unread input, so nothing typed ahead of this point counts as the entry.
  if (tcsetattr(fd, TCSAFLUSH, &hidden) != 0) {
    line = base::Fail(base::Error::Errno(errno, "tcsetattr"));
  } else {
    bool at_end = false;
    line = ReadLine(fd, &at_end);
    // An empty line is a valid entry, while end of input with nothing typed is an error.
    if (line && at_end && line->empty()) {
      line = base::Fail(base::Error::New("end of input"));
    }
    tcsetattr(fd, TCSAFLUSH, &old_state);
  }
  g_echo_off_fd = -1;
  for (size_t i = 0; i < std::size(kRestoreSignals); ++i) {
    sigaction(kRestoreSignals[i], &previous[i], nullptr);
  }
  err("\n");
  if (line && !line->empty() && line->back() == '\r') {
    line->pop_back();
  }
  return line;
}

}  // namespace

base::Result<std::string> ReadPassword(int fd, const Output& err) {
  if (isatty(fd) != 0) {
    LM_ASSIGN_OR_RETURN(std::string first, ReadHidden(fd, err, Terminal("New password: ")));
    LM_ASSIGN_OR_RETURN(std::string second, ReadHidden(fd, err, Terminal("Confirm: ")));
    if (first != second) {
      return base::Fail(base::Error::New(Terminal("the two entries did not match")));
    }
    return first;
  }
  std::string input;
  char buf[1024];
  while (input.size() < kPasswordInputLimit) {
    ssize_t n = read(fd, buf, std::min(sizeof buf, kPasswordInputLimit - input.size()));
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      return base::Fail(base::Error::Errno(errno, "read standard input"));
    }
    if (n == 0) {
      break;
    }
    input.append(buf, static_cast<size_t>(n));
  }
  while (!input.empty() && (input.back() == '\r' || input.back() == '\n')) {
    input.pop_back();
  }
  return input;
}

std::string ReadAnswerLine(int fd) {
  bool at_end = false;
  // A read error gives the same empty answer as end of input.
  auto line = ReadLine(fd, &at_end);
  return line ? *line : std::string();
}

}  // namespace lumadora::cli
