#include "cli/text.h"

#include <gtest/gtest.h>

namespace lumadora::cli {
namespace {

TEST(AlignColumns, AlignsEachColumnBlockByItsWidestCell) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"two columns", "serving\ton\naddresses\tnone\n", "serving    on\naddresses  none\n"},
      {"three columns, the last unaligned", "ID\tNAME\tPATH\nab12\tMovies\t/m\n",
       "ID    NAME    PATH\nab12  Movies  /m\n"},
      // A line with fewer cells ends the block of the columns it lacks.
      {"blocks end where a line lacks the column", "a\tb\tc\nlonger\tx\n\nq\tr\n",
       "a       b  c\nlonger  x\n\nq  r\n"},
      {"an empty cell still takes the column", "\tx\nabc\ty\n", "     x\nabc  y\n"},
      // Wide characters take two terminal columns each.
      {"wide characters", "配信\ton\nversion\t1\n", "配信     on\nversion  1\n"},
      {"accented letters take one column", "état\t1\nx\t2\n", "état  1\nx     2\n"},
      {"no final line feed", "a\tb\nccc\td", "a    b\nccc  d"},
      {"no tabs", "plain\n", "plain\n"},
      {"empty", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(AlignColumns(c.in), c.want);
  }
}

TEST(Formats, SizesDurationsAndAddresses) {
  struct Case {
    int64_t bytes;
    const char* want;
  };
  const Case sizes[] = {
      {0, "0 B"},
      {1023, "1023 B"},
      {1024, "1.0 KB"},
      {1536, "1.5 KB"},
      {1048576, "1.0 MB"},
      {int64_t{5} << 30, "5.0 GB"},
      {int64_t{3} << 40, "3.0 TB"},
      // Past terabytes the unit stays.
      {int64_t{2048} << 40, "2048.0 TB"},
  };
  for (const Case& c : sizes) {
    EXPECT_EQ(HumanBytes(c.bytes), c.want) << c.bytes;
  }
  const Case durations[] = {
      {0, "0s"},       {59, "59s"},     {60, "1m 0s"},      {61, "1m 1s"},    {3599, "59m 59s"},
      {3600, "1h 0m"}, {3661, "1h 1m"}, {86399, "23h 59m"}, {86400, "1d 0h"}, {90000, "1d 1h"},
  };
  for (const Case& c : durations) {
    EXPECT_EQ(HumanDuration(c.bytes), c.want) << c.bytes;
  }
  EXPECT_EQ(MediaAddrs({}, 9777), "none");
  EXPECT_EQ(MediaAddrs({"192.168.1.4"}, 9777), "192.168.1.4:9777");
  EXPECT_EQ(MediaAddrs({"192.168.1.4", "10.0.0.2"}, 9778), "192.168.1.4:9778, 10.0.0.2:9778");
}

TEST(ProgressLine, ShowsBarBytesTotalAndRate) {
  EXPECT_EQ(ProgressLine(1 << 20, 4 << 20, 2.0),
            "\r[######                  ]  25%  1.0 MB / 4.0 MB  512.0 KB/s\033[K");
  EXPECT_EQ(ProgressLine(4 << 20, 4 << 20, 4.0),
            "\r[########################] 100%  4.0 MB / 4.0 MB  1.0 MB/s\033[K");
  // An unknown total gives no bar; no time passed gives no rate.
  EXPECT_EQ(ProgressLine(1536, -1, 0), "\r1.5 KB\033[K");
  // A server that sends more than it announced does not overfill the bar.
  EXPECT_EQ(ProgressLine(300, 200, 1.0),
            "\r[########################] 100%  300 B / 200 B  300 B/s\033[K");
}

}  // namespace
}  // namespace lumadora::cli
