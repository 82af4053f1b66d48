#include "logger.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <thread>
#include <vector>

#include "test_support.h"

namespace tarnel {
namespace {

using test::ReadFile;
using test::TempFolder;

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find("\r\n", start)) != std::string::npos; start = end + 2) {
    lines.push_back(text.substr(start, end - start));
  }
  return lines;
}

// The part of a line behind "yyyy/mm/dd,hh:mm:ss,".
std::string AfterStamp(const std::string& line) {
  static const std::regex stamp(R"(^\d{4}/\d{2}/\d{2},\d{2}:\d{2}:\d{2},)");
  EXPECT_TRUE(std::regex_search(line, stamp)) << line;
  return line.substr(20);
}

TEST(LoggerTest, BannerPerOpenAndEarlierLinesKept) {
  TempFolder folder;
  const std::string path = folder / "pop.log";
  for (int run = 0; run < 2; ++run) {
    Logger log;
    ASSERT_TRUE(log.OpenLog(path));
    log.LogError("run");
  }
  const std::string text = ReadFile(path);
  static const std::regex banner(
      "\r\n ------- Session created on \\d{4}/\\d{2}/\\d{2},\\d{2}:\\d{2}:\\d{2} -------\r\n\r\n"
      "\\S+,ERR,-,\\(pop\\),run\r\n");
  const auto runs = std::distance(std::sregex_iterator(text.begin(), text.end(), banner),
                                  std::sregex_iterator());
  EXPECT_EQ(runs, 2) << text;
}

TEST(LoggerTest, FieldsTagsMaskingAndLineEnds) {
  struct Case {
    std::uint32_t category;
    std::string text, expected;
  } cases[] = {
      {1, "connected.", "INF,u,1.2.3.4,connected."},
      {2, "careful", "WAR,u,1.2.3.4,careful"},
      {4, "failed", "ERR,u,1.2.3.4,failed"},
      {16, "USER bob", "POP,u,1.2.3.4,[r]USER bob"},
      {16, "PASS secret", "POP,u,1.2.3.4,[r]********"},
      {16, "pass", "POP,u,1.2.3.4,[r]********"},
      {16, "Password", "POP,u,1.2.3.4,[r]********"},
      {16, "PAS secret", "POP,u,1.2.3.4,[r]PAS secret"},
      {16, " PASS secret", "POP,u,1.2.3.4,[r]********"},
      {16, "   pAsS secret", "POP,u,1.2.3.4,[r]********"},
      // AUTH keeps its mechanism; the initial response is masked.
      {16, "AUTH PLAIN AGFsaWNlAHNlY3JldA==", "POP,u,1.2.3.4,[r]AUTH PLAIN ********"},
      {16, "auth  plain  AGFsaWNl ", "POP,u,1.2.3.4,[r]auth  plain ********"},
      {16, " AUTH PLAIN AGFsaWNl", "POP,u,1.2.3.4,[r] AUTH PLAIN ********"},
      {16, "AUTH PLAIN", "POP,u,1.2.3.4,[r]AUTH PLAIN"},
      {16, "AUTH", "POP,u,1.2.3.4,[r]AUTH"},
      {32, "+OK done\r\n", "POP,u,1.2.3.4,[s]+OK done"},  // no second line end
      {32, "PASS shown", "POP,u,1.2.3.4,[s]PASS shown"},  // sent lines are not masked
      {32, "-ERR Busy", "POP,u,1.2.3.4,[s]-ERR Busy"},    // gets its line end
      {3, "no tag", "u,1.2.3.4,no tag"},
      {1, "", "INF,u,1.2.3.4,"},
  };
  TempFolder folder;
  const std::string path = folder / "pop.log";
  Logger log;
  ASSERT_TRUE(log.OpenLog(path));
  for (const Case& c : cases) {
    EXPECT_TRUE(log.WriteLog(static_cast<LogCategory>(c.category), "u", "1.2.3.4", c.text));
  }
  const std::vector<std::string> lines = Lines(ReadFile(path));
  ASSERT_EQ(lines.size(), std::size(cases) + 3);  // banner: empty, banner, empty
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(AfterStamp(lines[i + 3]), cases[i].expected);
  }
}

TEST(LoggerTest, ClosedOrEmptyLogWritesNothing) {
  TempFolder folder;
  Logger none;
  EXPECT_FALSE(none.OpenLog(""));
  EXPECT_FALSE(none.WriteLog(LogCategory::Info, "-", "(pop)", "x"));
  EXPECT_FALSE(none.OpenLog(folder / "missing/pop.log"));

  const std::string path = folder / "pop.log";
  Logger log;
  ASSERT_TRUE(log.OpenLog(path));
  const std::string before = ReadFile(path);
  log.CloseLog();
  EXPECT_FALSE(log.LogError("after close"));
  EXPECT_EQ(ReadFile(path), before);
}

TEST(LoggerTest, ReopenAfterRotationWritesTheBannerAndLaterLinesToTheNewFile) {
  TempFolder folder;
  const std::string path = folder / "pop.log";
  Logger log;
  ASSERT_TRUE(log.OpenLog(path));
  log.LogError("before");
  std::filesystem::rename(path, folder / "pop.log.1");
  log.LogError("moved");  // still into the renamed file
  ASSERT_TRUE(log.ReopenLog(path));
  log.LogError("after");
  EXPECT_FALSE(log.ReopenLog(folder / "missing/pop.log"));
  log.LogError("kept");  // a failed reopen keeps the current file

  const std::vector<std::string> old_lines = Lines(ReadFile(folder / "pop.log.1"));
  ASSERT_EQ(old_lines.size(), 5u);
  EXPECT_EQ(AfterStamp(old_lines[3]), "ERR,-,(pop),before");
  EXPECT_EQ(AfterStamp(old_lines[4]), "ERR,-,(pop),moved");
  const std::vector<std::string> new_lines = Lines(ReadFile(path));
  ASSERT_EQ(new_lines.size(), 5u);
  EXPECT_TRUE(new_lines[1].starts_with(" ------- Session created on ")) << new_lines[1];
  EXPECT_EQ(AfterStamp(new_lines[3]), "ERR,-,(pop),after");
  EXPECT_EQ(AfterStamp(new_lines[4]), "ERR,-,(pop),kept");
}

TEST(LoggerTest, OverlongLineIsCutInsideTheBufferAndStillEnds) {
  TempFolder folder;
  const std::string path = folder / "pop.log";
  Logger log;
  ASSERT_TRUE(log.OpenLog(path));
  log.WriteLog(LogCategory::Sent, "u", "1.2.3.4", std::string(800, 'x') + "\r\n");
  log.LogError("next");
  const std::vector<std::string> lines = Lines(ReadFile(path));
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[3].size() + 2, 499u);  // 500 bytes with the terminating zero
  EXPECT_EQ(AfterStamp(lines[4]), "ERR,-,(pop),next");
}

TEST(LoggerTest, ConcurrentLinesStayWhole) {
  TempFolder folder;
  const std::string path = folder / "pop.log";
  Logger log;
  ASSERT_TRUE(log.OpenLog(path));
  constexpr int kThreads = 8, kLines = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&log, t] {
      for (int i = 0; i < kLines; ++i) {
        log.WriteLog(LogCategory::Info, "user" + std::to_string(t), "10.0.0.1",
                     std::string(100, static_cast<char>('a' + t)));
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  const std::vector<std::string> lines = Lines(ReadFile(path));
  ASSERT_EQ(lines.size(), 3u + kThreads * kLines);
  static const std::regex whole(R"(INF,user(\d),10\.0\.0\.1,([a-h])\2{99})");
  for (std::size_t i = 3; i < lines.size(); ++i) {
    std::smatch match;
    const std::string rest = AfterStamp(lines[i]);
    ASSERT_TRUE(std::regex_match(rest, match, whole)) << rest;
    EXPECT_EQ(match[2].str()[0], 'a' + std::stoi(match[1].str()));
  }
}

TEST(LoggerTest, ReopenWhileOthersWriteLosesAndSplitsNoLine) {
  TempFolder folder;
  const std::string path = folder / "pop.log";
  Logger log;
  ASSERT_TRUE(log.OpenLog(path));
  constexpr int kThreads = 4, kLines = 500, kRotations = 20;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&log] {
      for (int i = 0; i < kLines; ++i) EXPECT_TRUE(log.LogError("line"));
    });
  }
  for (int r = 1; r <= kRotations; ++r) {
    std::filesystem::rename(path, folder / ("pop.log." + std::to_string(r)));
    ASSERT_TRUE(log.ReopenLog(path));
  }
  for (std::thread& thread : threads) thread.join();

  std::size_t written = 0;
  for (int r = 0; r <= kRotations; ++r) {
    const std::string file = r == 0 ? path : folder / ("pop.log." + std::to_string(r));
    const std::vector<std::string> lines = Lines(ReadFile(file));
    ASSERT_GE(lines.size(), 3u) << file;  // every file begins with its banner
    for (std::size_t i = 3; i < lines.size(); ++i) {
      ASSERT_EQ(AfterStamp(lines[i]), "ERR,-,(pop),line") << file;
      ++written;
    }
  }
  EXPECT_EQ(written, std::size_t{kThreads} * kLines);
}

}  // namespace
}  // namespace tarnel
