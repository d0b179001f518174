/*
 * Normalizes, splits, joins and compares slash-separated paths purely as text, so symbolic links
 * are not resolved. CleanPath is the base: Dir and JoinPath return its result, and RelPath and
 * IsWithin clean both arguments before comparing them. That lets the comparisons work on whole
 * elements without handling repeated separators or "." inside a path.
 */
#include "base/path.h"

#include <vector>

namespace lumadora::base {

std::string CleanPath(std::string_view path) {
  if (path.empty()) {
    return ".";
  }
  const bool rooted = path[0] == '/';
  std::vector<std::string_view> parts;
  // Elements below this index can't be popped. For "../../a/..", the floor reaches 2, "a" is
  // removed and "../.." remains. In a rooted path it stays 0, and a ".." with nothing to pop is
  // dropped.
  size_t dotdot_floor = 0;  // leading ".." elements of a relative path stay
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) {
      j = path.size();
    }
    std::string_view elem = path.substr(i, j - i);
    i = j + 1;
    if (elem.empty() || elem == ".") {
      continue;
    }
    if (elem == "..") {
      if (parts.size() > dotdot_floor) {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(elem);
        dotdot_floor = parts.size();
      }
      continue;
    }
    parts.push_back(elem);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) {
      out += '/';
    }
    out += parts[k];
  }
  if (out.empty()) {
    return ".";
  }
  return out;
}

std::string BaseName(std::string_view path) {
  if (path.empty()) {
    return ".";
  }
  while (path.size() > 1 && path.back() == '/') {
    path.remove_suffix(1);
  }
  if (path == "/") {
    return "/";
  }
  size_t slash = path.rfind('/');
  if (slash != std::string_view::npos) {
    path.remove_prefix(slash + 1);
  }
  return std::string(path);
}

std::string Dir(std::string_view path) {
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) {
    return ".";
  }
  // The slash stays in the substring so that "/a" yields "/"; without it the empty string would
  // clean to ".".
  return CleanPath(path.substr(0, slash + 1));
}

std::string JoinPath(std::string_view a, std::string_view b) {
  if (a.empty() && b.empty()) {
    return "";
  }
  if (a.empty()) {
    return CleanPath(b);
  }
  if (b.empty()) {
    return CleanPath(a);
  }
  std::string joined(a);
  joined += '/';
  joined += b;
  return CleanPath(joined);
}

bool IsAbs(std::string_view path) { return !path.empty() && path[0] == '/'; }

namespace {

// A cleaned "." means no elements. Counting it as one would make RelPath from "." to "a" return
// "../a" instead of "a".
std::vector<std::string> Split(const std::string& cleaned) {
  std::vector<std::string> parts = PathElements(cleaned);
  if (parts.size() == 1 && parts[0] == ".") {
    parts.clear();
  }
  return parts;
}

}  // namespace

std::vector<std::string> PathElements(std::string_view path) {
  std::vector<std::string> parts;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) {
      j = path.size();
    }
    if (j > i) {
      parts.emplace_back(path.substr(i, j - i));
    }
    i = j + 1;
  }
  return parts;
}

std::string RelPath(std::string_view base, std::string_view target, bool* ok) {
  std::string b = CleanPath(base);
  std::string t = CleanPath(target);
  *ok = true;
  if (b == t) {
    return ".";
  }
  if (IsAbs(b) != IsAbs(t)) {
    *ok = false;
    return "";
  }
  std::vector<std::string> bp = Split(b);
  std::vector<std::string> tp = Split(t);
  size_t common = 0;
  while (common < bp.size() && common < tp.size() && bp[common] == tp[common]) {
    ++common;
  }
  // Only the part of base after the shared prefix matters: "../a" to "../b" gives "../b", but
  // "../x" to "a" fails.
  for (size_t k = common; k < bp.size(); ++k) {
    if (bp[k] == "..") {
      *ok = false;  // cannot climb out of an unknown directory
      return "";
    }
  }
  std::string out;
  // One ".." per remaining base element, then the rest of target: "/a/b" to "/a/c/d" shares one
  // element and gives "../c/d".
  for (size_t k = common; k < bp.size(); ++k) {
    out += out.empty() ? ".." : "/..";
  }
  for (size_t k = common; k < tp.size(); ++k) {
    if (!out.empty()) {
      out += '/';
    }
    out += tp[k];
  }
  return out.empty() ? "." : out;
}

bool IsWithin(std::string_view dir, std::string_view path) {
  std::string d = CleanPath(dir);
  std::string p = CleanPath(path);
  if (d == p) {
    return true;
  }
  // Root already ends in the separator, so the boundary test below would look one character too
  // far.
  if (d == "/") {
    return IsAbs(p);
  }
  // The separator check keeps "/a/bc" from counting as inside "/a/b"; the size check keeps the
  // index in range.
  return p.size() > d.size() && p.compare(0, d.size(), d) == 0 && p[d.size()] == '/';
}

}  // namespace lumadora::base
