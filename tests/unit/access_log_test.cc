// The access log's line (format and escaping) and its writer (buffering, flush,
// reopening by path).
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include "observe/access_log_line.h"
#include "observe/log_writer.h"

namespace vandrel::observe {
namespace {

TEST(AccessLogLineTest, EscapesWhatNginxEscapes) {
  const struct {
    std::string_view text;
    std::string_view escaped;
  } cases[] = {
      {"curl/7.88.1 (x; y) [z] {w} ' ~", "curl/7.88.1 (x; y) [z] {w} ' ~"},
      {"a\"b\\c", "a\\x22b\\x5Cc"},
      {std::string_view("\x00\x01\x1f\x7f", 4), "\\x00\\x01\\x1F\\x7F"},
      {"tab\there, line\r\nend", "tab\\x09here, line\\x0D\\x0Aend"},
      {"caf\xc3\xa9", "caf\\xC3\\xA9"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(escape_log_text(c.text), c.escaped) << c.text;
}

TEST(AccessLogLineTest, AddressWithoutPort) {
  EXPECT_EQ(address_without_port("192.0.2.7:51234"), "192.0.2.7");
  EXPECT_EQ(address_without_port("[2001:db8::1]:443"), "2001:db8::1");
  EXPECT_EQ(address_without_port("[::1]:80"), "::1");
}

// Sets the local time zone for one test.
class LocalZone {
 public:
  explicit LocalZone(const char* zone) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", zone, 1);
    tzset();
  }
  ~LocalZone() {
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::optional<std::string> old_;
};

TEST(AccessLogLineTest, WritesTheCombinedFormatWithTheDuration) {
  const LocalZone zone("CET-1");
  http::ExchangeRecord exchange;
  exchange.remote_address = "192.0.2.7:51234";
  exchange.started = std::chrono::system_clock::from_time_t(1797581702);  // 2026-12-18 08:15:02 UTC
  exchange.took = std::chrono::microseconds(12'345);
  exchange.request_line = "GET /6581f0c2a1b2c3d4e5f60718/a b.mp4 HTTP/1.1";
  exchange.status = 206;
  exchange.body_bytes = 1048576;
  exchange.user_agent = "Mozilla/5.0 \"quoted\"";
  EXPECT_EQ(access_log_line(exchange),
            "192.0.2.7 - - [18/Dec/2026:09:15:02 +0100] \"GET /6581f0c2a1b2c3d4e5f60718/a b.mp4 HTTP/1.1\" 206 1048576 "
            "\"-\" \"Mozilla/5.0 \\x22quoted\\x22\" 0.012\n");

  exchange.status = 0;  // closed without an answer
  exchange.body_bytes = 0;
  exchange.took = std::chrono::seconds(75) + std::chrono::milliseconds(4);
  exchange.referer = "http://example.test/";
  exchange.user_agent = "";
  exchange.request_line = "";
  EXPECT_EQ(access_log_line(exchange),
            "192.0.2.7 - - [18/Dec/2026:09:15:02 +0100] \"-\" 000 0 \"http://example.test/\" \"-\" 75.004\n");
}

TEST(AccessLogLineTest, ABodyCutShortNamesItsCauseAfterTheSeconds) {
  const LocalZone zone("UTC0");
  http::ExchangeRecord exchange;
  exchange.remote_address = "[2001:db8::1]:443";
  // A second of its own: each thread keeps the text of the last second it wrote.
  exchange.started = std::chrono::system_clock::from_time_t(1797581703);
  exchange.took = std::chrono::milliseconds(9'870);
  exchange.request_line = "GET /6581f0c2a1b2c3d4e5f60718/a.mp4 HTTP/1.1";
  exchange.status = 200;
  exchange.body_bytes = 3 * 1048576;
  const std::string whole = access_log_line(exchange);
  const std::string prefix = whole.substr(0, whole.size() - 1);  // without its line feed
  EXPECT_EQ(prefix,
            "2001:db8::1 - - [18/Dec/2026:08:15:03 +0000] \"GET /6581f0c2a1b2c3d4e5f60718/a.mp4 HTTP/1.1\" 200 3145728 "
            "\"-\" \"-\" 9.870");
  const std::pair<http::BodyCut, std::string_view> causes[] = {
      {http::BodyCut::kSource, " cut=database"},
      {http::BodyCut::kClient, " cut=client"},
      {http::BodyCut::kDrain, " cut=drain"}};
  for (const auto& [cut, field] : causes) {
    exchange.cut = cut;
    EXPECT_EQ(access_log_line(exchange), prefix + std::string(field) + "\n");
  }
  // An answer cut before its head went out (a read that failed at once) keeps its 000.
  exchange.status = 0;
  exchange.body_bytes = 0;
  exchange.cut = http::BodyCut::kSource;
  EXPECT_TRUE(access_log_line(exchange).ends_with("\" 000 0 \"-\" \"-\" 9.870 cut=database\n"));
}

std::string contents(const std::filesystem::path& path) {
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

class LogWriterTest : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("log_writer_test_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path dir_;
};

TEST_F(LogWriterTest, FlushWritesEveryLineInOrderAfterWhatTheFileHeld) {
  const auto path = dir_ / "access.log";
  std::ofstream(path) << "kept\n";
  auto writer = LogWriter::open(path.string());
  ASSERT_TRUE(writer);
  std::string expected = "kept\n";
  for (int i = 0; i < 5000; ++i) {  // more than kWriteAtBytes
    const std::string line = "line " + std::to_string(i) + " " + std::string(20, 'x') + "\n";
    (*writer)->append(line);
    expected += line;
  }
  (*writer)->flush();
  EXPECT_EQ(contents(path), expected);
}

TEST_F(LogWriterTest, LinesReachTheFileWithinTheWriteDelayWithoutAFlush) {
  const auto path = dir_ / "access.log";
  auto writer = LogWriter::open(path.string());
  ASSERT_TRUE(writer);
  (*writer)->append("one\n");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (contents(path).empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(contents(path), "one\n");
}

TEST_F(LogWriterTest, ReopenWritesToANewFileAfterARename) {
  const auto path = dir_ / "access.log";
  auto writer = LogWriter::open(path.string());
  ASSERT_TRUE(writer);
  (*writer)->append("before\n");
  (*writer)->flush();
  std::filesystem::rename(path, dir_ / "access.log.1");
  (*writer)->append("still old\n");
  (*writer)->reopen();
  (*writer)->flush();
  (*writer)->append("after\n");
  (*writer)->flush();
  // A line appended before the reopen may go to either file; none is lost.
  EXPECT_EQ(contents(dir_ / "access.log.1") + contents(path), "before\nstill old\nafter\n");
  EXPECT_TRUE(contents(path).ends_with("after\n"));
  EXPECT_TRUE(contents(dir_ / "access.log.1").starts_with("before\n"));
}

TEST_F(LogWriterTest, APathThatCannotBeOpenedIsAFailure) {
  auto writer = LogWriter::open((dir_ / "missing" / "access.log").string());
  ASSERT_FALSE(writer);
  EXPECT_NE(writer.error().message.find("No such file or directory"), std::string::npos);
}

}  // namespace
}  // namespace vandrel::observe
