/*
 * Draws random bytes from the kernel and writes them as hexadecimal text; a failed draw reaches
 * the caller as an error, so no short or partly filled string is handed out.
 */
#include "base/random.h"

#include <sys/random.h>

#include <cerrno>

namespace lumadora::base {

Result<std::string> RandomBytes(size_t n) {
  std::string out(n, '\0');
  size_t got = 0;
  while (got < n) {
    // One call may deliver fewer bytes than asked, so each round continues behind those already
    // written.
    ssize_t r = ::getrandom(out.data() + got, n - got, 0);
    if (r < 0) {
      if (errno == EINTR) {
        continue;
      }
      return Fail(Error::Errno(errno, "getrandom"));
    }
    got += static_cast<size_t>(r);
  }
  return out;
}

std::string HexEncode(std::string_view bytes) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out += kHex[c >> 4];
    out += kHex[c & 0xf];
  }
  return out;
}

Result<std::string> RandomHex(size_t n) {
  LM_ASSIGN_OR_RETURN(std::string bytes, RandomBytes(n));
  return HexEncode(bytes);
}

}  // namespace lumadora::base
