// The two translations between an HTTP/2 stream and the HTTP/1.1 connection logic: a stream's
// fields into a request head, and the logic's answer back into a status, fields and body. Each
// answer is read whole and cut at every byte, as a socket may deliver it.
#include "quorvin/server/http2_exchange.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quorvin/server/request_reader.h"

namespace quorvin::server::h2 {
namespace {

// Each answer case drives a fresh AnswerReader over the same bytes split in two at every position,
// with Collected recording what the reader reports, so the recorded heads, body, completion
// verdicts and failure must not depend on where the split falls. Collected turns each Head call
// into one string of the status followed by space-separated name=value pairs in the order given,
// and appends every Body piece to one string. A Continue answer therefore shows as its own entry
// ahead of the final one. RequestFields is checked separately: fields added in order must yield
// exactly the expected head text, the chunked flag and the size verdict.
struct Collected final : AnswerReader::Sink {
  std::vector<std::string> heads;  // "200 name=value name=value"
  std::string body;
  void Head(int status, std::vector<HeaderField>& fields) override {
    std::string h = std::to_string(status);
    for (const HeaderField& f : fields) h += " " + std::string(f.name) + "=" + std::string(f.value);
    heads.push_back(h);
  }
  void Body(std::string_view bytes) override { body.append(bytes); }
};

// complete is what Complete(false) must say and complete_at_close what Complete(true) must say;
// broken means one of the two Feed calls returned false, and heads then lists only what was
// reported before that.
struct AnswerCase {
  const char* name;
  bool head_request;
  std::string answer;
  std::vector<std::string> heads;
  std::string body;
  bool complete;            // before the connection ends
  bool complete_at_close;   // once it has
  bool broken = false;
};

// Built once on first call and kept for the process, so the parameter generator reads a table that
// outlives every test.
const std::vector<AnswerCase>& AnswerCases() {
  static const std::vector<AnswerCase> cases = {
      {"Length", false,
       "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello",
       {"200 content-type=text/plain content-length=5"}, "hello", true, true},
      {"ConnectionFieldsDroppedNamesLowered", false,
       "HTTP/1.1 200 OK\r\nKeep-Alive: timeout=5\r\nX-Mixed-Case:  spaced value \t\r\nUpgrade: h2c\r\n"
       "Proxy-Connection: x\r\nContent-Length: 0\r\n\r\n",
       {"200 x-mixed-case=spaced value content-length=0"}, "", true, true},
      {"Chunks", false,
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5;ext=1\r\nhello\r\n1\r\n \r\nA\r\n0123456789\r\n"
       "0\r\nX-Trailer: dropped\r\n\r\n",
       {"200"}, "hello 0123456789", true, true},
      {"ChunksUnfinished", false, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhel",
       {"200"}, "hel", false, false},
      {"ContinueThenAnswer", false,
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 201 Created\r\nContent-Length: 2\r\n\r\nok",
       {"100", "201 content-length=2"}, "ok", true, true},
      {"HeadAnswerHasNoBody", true, "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\n<the page",
       {"200 content-length=9"}, "", true, true},
      {"NoContentSaysNoLength", false, "HTTP/1.1 204 No Content\r\nContent-Length: 10\r\nX-A: b\r\n\r\n",
       {"204 x-a=b"}, "", true, true},
      {"NotModified", false, "HTTP/1.1 304 Not Modified\r\nETag: \"x\"\r\n\r\n", {"304 etag=\"x\""}, "", true, true},
      {"ToTheClose", false, "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\nuntil the end",
       {"200 content-type=text/plain"}, "until the end", false, true},
      {"ShortOfItsLength", false, "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nhalf", {"200 content-length=10"},
       "half", false, false},
      {"BytesAfterTheAnswerGoNowhere", false, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nokHTTP/1.1 200 OK\r\n\r\n",
       {"200 content-length=2"}, "ok", true, true},
      {"BrokenStatusLine", false, "HTTP/2 200 OK\r\n\r\n", {}, "", false, false, true},
      {"SwitchingProtocols", false, "HTTP/1.1 101 Switching Protocols\r\n\r\n", {}, "", false, false, true},
      {"BrokenChunkSize", false, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", {"200"}, "", false,
       false, true},
      {"BrokenLength", false, "HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n", {}, "", false, false, true},
  };
  return cases;
}

class AnswerReading : public ::testing::TestWithParam<AnswerCase> {};

TEST_P(AnswerReading, ReadsTheSameWholeAndCutAnywhere) {
  const AnswerCase& c = GetParam();
  // The range includes 0 and the full size, so the answer is also fed whole with an empty piece
  // before or after it; an empty Feed must change nothing.
  for (std::size_t cut = 0; cut <= c.answer.size(); ++cut) {
    SCOPED_TRACE("cut at " + std::to_string(cut));
    AnswerReader reader(c.head_request);
    Collected got;
    // The && skips the second piece once the first Feed fails, so for broken cases the sink's
    // contents must match whether the fault sits in the first or second piece.
    const bool ok = reader.Feed(std::string_view(c.answer).substr(0, cut), got) &&
                    reader.Feed(std::string_view(c.answer).substr(cut), got);
    EXPECT_EQ(!ok, c.broken);
    EXPECT_EQ(got.heads, c.heads);
    EXPECT_EQ(got.body, c.body);
    // The two verdicts differ only for a body with no framing, as in ToTheClose, where the end of
    // the connection is what ends the body.
    EXPECT_EQ(reader.Complete(false), c.complete);
    EXPECT_EQ(reader.Complete(true), c.complete_at_close);
  }
}

INSTANTIATE_TEST_SUITE_P(, AnswerReading, ::testing::ValuesIn(AnswerCases()),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// A file follows its head outside the framing: its bytes count toward the announced length.
TEST(AnswerReaderTest, BodyBytesFromAFileCountTowardTheLength) {
  // The head alone is fed; no body byte passes through Feed, so Remaining still reports the whole
  // announced length of 100.
  AnswerReader reader(false);
  Collected got;
  ASSERT_TRUE(reader.Feed("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n", got));
  EXPECT_EQ(reader.Remaining(), 100);
  // 60 of 100 bytes leaves 40 outstanding, so the answer is not yet complete; the next 40 bring
  // the count to exactly 100.
  reader.CountBody(60);
  EXPECT_FALSE(reader.Complete(false));
  reader.CountBody(40);
  EXPECT_TRUE(reader.Complete(false));
}

// fields are added in vector order, head is the exact text Head(body_follows) must return, and
// chunked is what Chunked() must report afterwards.
struct RequestCase {
  const char* name;
  std::vector<std::pair<std::string, std::string>> fields;
  bool body_follows;
  std::string head;
  bool chunked;
};

TEST(RequestFieldsTest, MakeTheHeadTheReaderExpects) {
  const std::vector<RequestCase> cases = {
      {"HostFromAuthority",
       {{":method", "GET"}, {":scheme", "https"}, {":authority", "example.test:8443"}, {":path", "/a?b=c"},
        {"accept", "*/*"}},
       false, "GET /a?b=c HTTP/1.1\r\nhost: example.test:8443\r\naccept: */*\r\n\r\n", false},
      {"HostFieldWins",
       {{":method", "GET"}, {":authority", "a.test"}, {":path", "/"}, {"host", "b.test"}},
       false, "GET / HTTP/1.1\r\nhost: b.test\r\n\r\n", false},
      {"CookieCrumbsJoined",
       {{":method", "GET"}, {":path", "/"}, {"cookie", "a=1"}, {"x", "y"}, {"cookie", "b=2"}},
       false, "GET / HTTP/1.1\r\nx: y\r\ncookie: a=1; b=2\r\n\r\n", false},
      {"BodyWithoutLengthGoesAsChunks",
       {{":method", "POST"}, {":path", "/echo"}},
       true, "POST /echo HTTP/1.1\r\ntransfer-encoding: chunked\r\n\r\n", true},
      {"BodyWithItsLength",
       {{":method", "POST"}, {":path", "/echo"}, {"content-length", "3"}},
       true, "POST /echo HTTP/1.1\r\ncontent-length: 3\r\n\r\n", false},
      {"ConnectNamesItsAuthority",
       {{":method", "CONNECT"}, {":authority", "host.test:443"}},
       true, "CONNECT host.test:443 HTTP/1.1\r\nhost: host.test:443\r\ntransfer-encoding: chunked\r\n\r\n", true},
  };
  for (const RequestCase& c : cases) {
    SCOPED_TRACE(c.name);
    RequestFields fields;
    for (const auto& [name, value] : c.fields) fields.Add(name, value);
    // Each case stays within the bounds, so a size refusal cannot hide a wrong head.
    EXPECT_FALSE(fields.Oversize());
    EXPECT_EQ(fields.Head(c.body_follows), c.head);
    EXPECT_EQ(fields.Chunked(), c.chunked);
  }
}

TEST(RequestFieldsTest, AHeadBeyondTheReadersBoundsIsOversize) {
  RequestFields many;
  // The loop runs kMaxHeaderLines + 1 times, one field past the line count.
  for (int i = 0; i <= kMaxHeaderLines; ++i) many.Add("x-field", "v");
  EXPECT_TRUE(many.Oversize());

  RequestFields long_value;
  long_value.Add(":method", "GET");
  // The value alone is kMaxHeaderBytes long, so with its name the head passes the byte bound while
  // holding only two fields.
  long_value.Add("x-big", std::string(kMaxHeaderBytes, 'a'));
  EXPECT_TRUE(long_value.Oversize());

  // Cookie crumbs are one line once joined, however many came.
  RequestFields crumbs;
  // Twice as many crumbs as the line count would allow if each were its own line, yet they join
  // into a single cookie line.
  for (int i = 0; i < 2 * kMaxHeaderLines; ++i) crumbs.Add("cookie", "c=" + std::to_string(i));
  EXPECT_FALSE(crumbs.Oversize());
}

}  // namespace
}  // namespace quorvin::server::h2
