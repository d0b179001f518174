/*
 * Checks how MP4FastStart reads the order of a file's top-level boxes: "true" when the index
 * (moov) comes before the media data (mdat), "false" when it comes after, and "n/a" when the boxes
 * do not settle it. The helpers build box sequences byte by byte, with correct or deliberately
 * wrong sizes, and the fixture writes them to a file and hands over a descriptor. The later tests
 * cover very large offsets, the descriptor's read position and descriptors that cannot be read.
 */
#include "media/faststart.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "base/unique_fd.h"
#include "testutil/testutil.h"

namespace lumadora::media {
namespace {

using namespace std::string_literals;

// Fills the string from its last byte backwards, so BigEndian(512, 4) gives the bytes 0, 0, 2, 0.
// Higher bits that do not fit are dropped.
std::string BigEndian(uint64_t v, int bytes) {
  std::string out(static_cast<size_t>(bytes), '\0');
  for (int i = bytes - 1; i >= 0; --i) {
    out[static_cast<size_t>(i)] = static_cast<char>(v & 0xff);
    v >>= 8;
  }
  return out;
}

// A box with a 32-bit size: its header and `payload`.
std::string Box(const std::string& type, const std::string& payload = "") {
  // The size counts the 8 header bytes as well, so an empty box has size 8.
  return BigEndian(8 + payload.size(), 4) + type + payload;
}

// A box in the 64-bit size form.
std::string LargeBox(const std::string& type, const std::string& payload) {
  // A size field of 1 means that the real size follows the type in 8 bytes. It includes the 16
  // header bytes: 3 bytes of payload give 19.
  return BigEndian(1, 4) + type + BigEndian(16 + payload.size(), 8) + payload;
}

// A header whose size field is `size`, whatever follows.
std::string RawHeader(uint32_t size, const std::string& type) { return BigEndian(size, 4) + type; }

// 32 bytes in all: an 8-byte header, the main brand, a 4-byte version and four compatible brands.
const std::string kFtyp = Box("ftyp", "isom" + BigEndian(512, 4) + "isomiso2avc1mp41");

std::string Repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) {
    out += s;
  }
  return out;
}

class FastStartTest : public ::testing::Test {
 protected:
  // The file is written first and then opened read-only, under a name taken from files_. A test
  // can rebuild that name from files_ until the next call.
  base::UniqueFd Open(const std::string& content) {
    std::string path = dir_.Join("f" + std::to_string(++files_));
    testutil::WriteText(path, content);
    base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    EXPECT_TRUE(fd.valid());
    return fd;
  }

  testutil::TempDir dir_;
  int files_ = 0;
};

TEST_F(FastStartTest, BoxLayouts) {
  // At most 16 boxes are examined, ftyp included: after 14 fillers moov is the 16th and counts,
  // after 15 it is the 17th and the answer is "n/a". A moov or mdat decides by its header alone,
  // so its size may run past the end, while a box to be stepped over needs a usable size.
  struct Case {
    const char* name;
    std::string content;
    std::string_view want;
  } cases[] = {
      {"index first", kFtyp + Box("moov", "mvhd....") + Box("mdat", "data"), "true"},
      {"media data first", kFtyp + Box("free") + Box("mdat", "data") + Box("moov"), "false"},
      {"media data right after ftyp", kFtyp + Box("mdat", "xx") + Box("moov"), "false"},
      {"decided by the header alone: a moov cut short", kFtyp + RawHeader(4096, "moov"), "true"},
      {"decided by the header alone: an mdat running to the end", kFtyp + RawHeader(0, "mdat"),
       "false"},
      {"brands that spell box names are payload, not boxes", Box("ftyp", "mdatmoov") + Box("moov"),
       "true"},
      {"64-bit size stepped over", kFtyp + LargeBox("free", std::string(300, 'z')) + Box("moov"),
       "true"},
      {"64-bit mdat", kFtyp + LargeBox("mdat", "abc") + Box("moov"), "false"},
      {"an mdat inside a 64-bit box is its payload",
       kFtyp + LargeBox("skip", Box("mdat")) + Box("moov"), "true"},
      {"15 other boxes, index is the 16th", kFtyp + Repeat(Box("free", "pad"), 14) + Box("moov"),
       "true"},
      {"16 other boxes", kFtyp + Repeat(Box("free", "pad"), 15) + Box("moov"), "n/a"},
      {"16 unknown types", kFtyp + Repeat(Box("uuid", std::string(16, 'u')), 15) + Box("mdat"),
       "n/a"},
      {"no ftyp first", Box("moov") + kFtyp, "n/a"},
      {"ftyp later", Box("free") + kFtyp + Box("moov"), "n/a"},
      {"matroska", std::string("\x1a\x45\xdf\xa3\x9f\x42\x86\x81\x01\x42\xf7\x81", 12), "n/a"},
      {"text", "1\n00:00:01,000 --> 00:00:02,000\nhello\n", "n/a"},
      {"empty", "", "n/a"},
      {"shorter than a header",
       "\0\0\0\x08"
       "fty"s,
       "n/a"},
      {"ends after ftyp", kFtyp, "n/a"},
      {"second header cut short", kFtyp + "\0\0\0\x08mo"s, "n/a"},
      {"ftyp size 0 (to the end)", RawHeader(0, "ftyp") + Box("moov"), "n/a"},
      {"size below the header", kFtyp + RawHeader(7, "free") + Box("moov"), "n/a"},
      {"64-bit size missing", kFtyp + RawHeader(1, "free") + "\0\0\0"s, "n/a"},
      {"64-bit size below its header", kFtyp + RawHeader(1, "free") + BigEndian(8, 8) + Box("moov"),
       "n/a"},
      {"64-bit size past any offset",
       kFtyp + RawHeader(1, "free") + BigEndian(UINT64_MAX, 8) + Box("moov"), "n/a"},
      {"size past the end of the file", kFtyp + RawHeader(100000, "free") + Box("moov"), "n/a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::UniqueFd fd = Open(c.content);
    EXPECT_EQ(MP4FastStart(fd.get()), c.want);
  }
}

TEST_F(FastStartTest, StepsOverA64BitBoxBeyond4GiB) {
  // A sparse file: the index lies 5 GiB in, after a free box whose size needs 64 bits.
  const uint64_t big = (uint64_t{5} << 30) + 16;
  base::UniqueFd fd = Open(kFtyp + RawHeader(1, "free") + BigEndian(big, 8));
  std::string path = dir_.Join("f" + std::to_string(files_));
  // `fd` is read-only, so the index is written through a second descriptor to the same file.
  base::UniqueFd w(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
  ASSERT_TRUE(w.valid());
  const std::string moov = Box("moov");
  // The free box starts after the 32 bytes of ftyp, so its end lies at 32 + big. Writing there
  // leaves a hole that takes no disk space.
  ASSERT_EQ(::pwrite(w.get(), moov.data(), moov.size(), static_cast<off_t>(kFtyp.size() + big)),
            static_cast<ssize_t>(moov.size()));
  EXPECT_EQ(MP4FastStart(fd.get()), "true");
}

TEST_F(FastStartTest, LeavesTheReadPositionAlone) {
  base::UniqueFd fd = Open(kFtyp + Box("free") + Box("moov"));
  // Offset 5 is inside the first header. A function that read from the current position would miss
  // ftyp, and one that moved it would fail the last check.
  ASSERT_EQ(::lseek(fd.get(), 5, SEEK_SET), 5);
  EXPECT_EQ(MP4FastStart(fd.get()), "true");
  EXPECT_EQ(::lseek(fd.get(), 0, SEEK_CUR), 5);
}

TEST_F(FastStartTest, UnreadableDescriptors) {
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  base::UniqueFd r(p[0]);
  base::UniqueFd w(p[1]);
  // As a regular file these 40 bytes would give "true", so the "n/a" comes from the pipe. They fit
  // in the pipe's buffer, so the write does not block.
  const std::string content = kFtyp + Box("moov");
  ASSERT_EQ(::write(w.get(), content.data(), content.size()), static_cast<ssize_t>(content.size()));
  // A pipe cannot be read at an offset.
  EXPECT_EQ(MP4FastStart(r.get()), "n/a");
  // An invalid descriptor is answered like any other file that cannot be judged, without a
  // separate error.
  EXPECT_EQ(MP4FastStart(-1), "n/a");
  // A directory opens but cannot be read.
  base::UniqueFd d(::open(dir_.Path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(d.valid());
  EXPECT_EQ(MP4FastStart(d.get()), "n/a");
}

}  // namespace
}  // namespace lumadora::media
