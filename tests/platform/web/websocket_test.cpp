// The pure parts of WebSocket, without sockets: the frame reader wherever its input is cut, the
// UTF-8 check on a table of sequences, the permessage-deflate agreement from both sides, and
// the message deflater's bound. The wire behaviour is tests/embed/websocket_test.cpp's.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "quorvin/platform/web/websocket_deflate.h"
#include "quorvin/platform/web/websocket_frame.h"

namespace quorvin::web::websocket {
namespace {

// What a reader handed out, as text: each whole message and control frame, and how it ended.
// A message's pieces are joined, so the text does not depend on where the input was cut.
class Recorder final : public FrameReader::Handler {
 public:
  void MessageBegins(Opcode opcode, bool compressed) override {
    message_ = opcode == Opcode::kText ? "text" : "binary";
    if (compressed) message_ += "+z";
    message_ += ":";
  }

  void MessageData(std::string_view bytes) override { message_.append(bytes); }

  void MessageEnds() override { events += message_ + "|"; }

  void Control(Opcode opcode, std::string_view payload) override {
    events += (opcode == Opcode::kPing ? "ping:" : opcode == Opcode::kPong ? "pong:" : "close:");
    events.append(payload).append("|");
  }

  std::string events;

 private:
  std::string message_;
};

// Reads `input` in pieces ending at `cuts`; the events, then the result and close code.
std::string Read(std::string_view input, const std::vector<std::size_t>& cuts,
                 FrameReader::Options options) {
  Recorder recorder;
  FrameReader reader(recorder, options);
  FrameReader::Result result = FrameReader::Result::kNeedMore;
  std::size_t at = 0;
  std::vector<std::size_t> ends = cuts;
  ends.push_back(input.size());
  for (const std::size_t end : ends) {
    result = reader.Feed(input.substr(at, end - at));
    at = end;
  }
  const char* names[] = {"more", "closed", "bad"};
  return recorder.events + names[static_cast<int>(result)] + " " +
         std::to_string(reader.CloseCode());
}

// Frames of every kind a peer sends: a text message in fragments with a ping and a multi-byte
// character split between them, a binary one with a 16-bit length, a compressed one, an empty
// pong, a close; then bytes that are not read.
std::string Frames(bool masked, bool bad) {
  const Mask mask{0x12, 0x34, 0x56, 0x78};
  const Mask* m = masked ? &mask : nullptr;
  std::string s;
  AppendFrame(s, Opcode::kText, "caf\xc3", false, false, m);
  AppendFrame(s, Opcode::kPing, "are you there", true, false, m);
  AppendFrame(s, Opcode::kContinuation, "\xa9 au lait", true, false, m);
  AppendFrame(s, Opcode::kBinary, std::string(130, '.'), true, false, m);
  AppendFrame(s, Opcode::kBinary, "deflated bytes", true, true, m);
  AppendFrame(s, Opcode::kPong, "", true, false, m);
  // The bad stream: text that turns out not to be UTF-8 in its second fragment.
  if (bad) {
    AppendFrame(s, Opcode::kText, "ok so far \xe2\x82", false, false, m);
    AppendFrame(s, Opcode::kContinuation, "\xc0", true, false, m);
  }
  AppendFrame(s, Opcode::kClose, ClosePayload(1000, "done"), true, false, m);
  return s + "ignored";
}

TEST(WebSocketFrameReader, ReadsTheSameWhereverTheInputIsCut) {
  const std::string good =
      "ping:are you there|text:caf\xc3\xa9 au lait|binary:" + std::string(130, '.') +
      "|binary+z:deflated bytes|pong:|close:" + ClosePayload(1000, "done") + "|closed 0";
  const std::string bad =
      "ping:are you there|text:caf\xc3\xa9 au lait|binary:" + std::string(130, '.') +
      "|binary+z:deflated bytes|pong:|bad 1007";
  for (const bool masked : {true, false}) {
    for (const bool faulty : {false, true}) {
      SCOPED_TRACE(std::string(masked ? "masked" : "unmasked") + (faulty ? ", bad" : ""));
      const std::string input = Frames(masked, faulty);
      const FrameReader::Options options{
          .masked = masked, .compression = true, .max_message = 1000};
      const std::string& expected = faulty ? bad : good;
      ASSERT_EQ(Read(input, {}, options), expected);
      for (std::size_t cut = 1; cut < input.size(); ++cut) {
        ASSERT_EQ(Read(input, {cut}, options), expected) << "cut at " << cut;
      }
      std::vector<std::size_t> every;
      for (std::size_t cut = 1; cut < input.size(); ++cut) every.push_back(cut);
      EXPECT_EQ(Read(input, every, options), expected) << "a byte at a time";
    }
  }
}

// ---- UTF-8 ----

enum class Utf8 { kValid, kUnfinished, kInvalid };

struct Utf8Case {
  const char* name;
  std::string_view bytes;
  Utf8 expected;
};

const Utf8Case kUtf8Cases[] = {
    {"Ascii", "plain text", Utf8::kValid},
    {"TwoByteEdges", "\xc2\x80\xdf\xbf", Utf8::kValid},
    {"ThreeByteEdges", "\xe0\xa0\x80\xef\xbf\xbf", Utf8::kValid},
    {"LastBeforeSurrogates", "\xed\x9f\xbf", Utf8::kValid},
    {"FirstAfterSurrogates", "\xee\x80\x80", Utf8::kValid},
    {"FourByteEdges", "\xf0\x90\x80\x80\xf4\x8f\xbf\xbf", Utf8::kValid},
    {"LongAsciiRunsAroundACharacter", "abcdefghijklmnop\xc3\xa9qrstuvwxyz012345", Utf8::kValid},
    {"Empty", "", Utf8::kValid},
    {"OverlongTwoByte", "\xc0\xaf", Utf8::kInvalid},
    {"OverlongTwoByteC1", "\xc1\xbf", Utf8::kInvalid},
    {"OverlongThreeByte", "\xe0\x9f\xbf", Utf8::kInvalid},
    {"OverlongFourByte", "\xf0\x8f\xbf\xbf", Utf8::kInvalid},
    {"FirstSurrogate", "\xed\xa0\x80", Utf8::kInvalid},
    {"LastSurrogate", "\xed\xbf\xbf", Utf8::kInvalid},
    {"BeyondU10FFFF", "\xf4\x90\x80\x80", Utf8::kInvalid},
    {"LeadF5", "\xf5\x80\x80\x80", Utf8::kInvalid},
    {"ByteFF", "ab\xff", Utf8::kInvalid},
    {"StrayContinuation", "a\x80", Utf8::kInvalid},
    {"StrayContinuationAfterALongAsciiRun", "abcdefghijklmnop\xbf", Utf8::kInvalid},
    {"CharacterCutByAscii",
     "\xe2\x82"
     "a",
     Utf8::kInvalid},
    {"FourByteCutByAnother", "\xf0\x9d\xf0\x9d\x84\x9e", Utf8::kInvalid},
    {"TruncatedThreeByte", "ok \xe2\x82", Utf8::kUnfinished},
    {"TruncatedFourByte", "\xf0\x9d\x84", Utf8::kUnfinished},
};

class WebSocketUtf8 : public ::testing::TestWithParam<Utf8Case> {};

Utf8 Check(std::string_view bytes, const std::vector<std::size_t>& cuts) {
  Utf8Validator v;
  std::size_t at = 0;
  std::vector<std::size_t> ends = cuts;
  ends.push_back(bytes.size());
  for (const std::size_t end : ends) {
    if (!v.Feed(bytes.substr(at, end - at))) return Utf8::kInvalid;
    at = end;
  }
  return v.Complete() ? Utf8::kValid : Utf8::kUnfinished;
}

// The verdict is the same in one piece, cut anywhere, or a byte at a time.
TEST_P(WebSocketUtf8, SameVerdictHoweverFed) {
  const std::string_view bytes = GetParam().bytes;
  EXPECT_EQ(Check(bytes, {}), GetParam().expected);
  std::vector<std::size_t> every;
  for (std::size_t cut = 1; cut < bytes.size(); ++cut) {
    EXPECT_EQ(Check(bytes, {cut}), GetParam().expected) << "cut at " << cut;
    every.push_back(cut);
  }
  EXPECT_EQ(Check(bytes, every), GetParam().expected) << "a byte at a time";
}

INSTANTIATE_TEST_SUITE_P(, WebSocketUtf8, ::testing::ValuesIn(kUtf8Cases),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// ---- The permessage-deflate agreement ----

struct OfferCase {
  const char* name;
  const char* offers;  // the request's Sec-WebSocket-Extensions
  const char* answer;  // the 101's, "" when none is taken
  bool server_fresh = false;
  bool client_fresh = false;
  int server_bits = 15;
};

const OfferCase kOfferCases[] = {
    {"Bare", "permessage-deflate", "permessage-deflate"},
    {"ClientWindowWithoutValue", "permessage-deflate; client_max_window_bits",
     "permessage-deflate"},
    {"ClientWindowWithValue", "permessage-deflate; client_max_window_bits=10",
     "permessage-deflate"},
    {"NoContextTakeover",
     "permessage-deflate; server_no_context_takeover; client_no_context_takeover",
     "permessage-deflate; server_no_context_takeover; client_no_context_takeover", true, true},
    {"ServerWindow", "permessage-deflate; server_max_window_bits=10",
     "permessage-deflate; server_max_window_bits=10", false, false, 10},
    {"QuotedServerWindow", "permessage-deflate; server_max_window_bits=\"12\"",
     "permessage-deflate; server_max_window_bits=12", false, false, 12},
    {"NameInAnyCaseSpacesAround", "  Permessage-Deflate ;  server_no_context_takeover ",
     "permessage-deflate; server_no_context_takeover", true},
    {"FirstUsableOfSeveral",
     "x-webkit-deflate-frame, permessage-deflate; server_max_window_bits=8, permessage-deflate",
     "permessage-deflate"},
    {"WindowOf256BytesRefused", "permessage-deflate; server_max_window_bits=8", ""},
    {"WindowBeyond15Refused", "permessage-deflate; server_max_window_bits=16", ""},
    {"ServerWindowWithoutValueRefused", "permessage-deflate; server_max_window_bits", ""},
    {"ClientWindowOutOfRangeRefused", "permessage-deflate; client_max_window_bits=7", ""},
    {"UnknownParameterRefused", "permessage-deflate; mystery", ""},
    {"RepeatedParameterRefused",
     "permessage-deflate; server_no_context_takeover; server_no_context_takeover", ""},
    {"ValueOnAFlagRefused", "permessage-deflate; client_no_context_takeover=1", ""},
    {"OtherExtensionOnly", "x-webkit-deflate-frame", ""},
    {"NoOffer", "", ""},
};

class WebSocketDeflateOffers : public ::testing::TestWithParam<OfferCase> {};

TEST_P(WebSocketDeflateOffers, ServerTakesWhatItCan) {
  const OfferCase& c = GetParam();
  std::string answer;
  const std::optional<DeflateParams> params = AcceptDeflate(c.offers, answer);
  EXPECT_EQ(answer, c.answer);
  ASSERT_EQ(params.has_value(), *c.answer != '\0');
  if (!params) return;
  EXPECT_EQ(params->server_no_context_takeover, c.server_fresh);
  EXPECT_EQ(params->client_no_context_takeover, c.client_fresh);
  EXPECT_EQ(params->server_max_window_bits, c.server_bits);
  // The answer is one the client side takes, with the same meaning.
  std::string error;
  const std::optional<DeflateParams> read = ReadDeflateAnswer(answer, error);
  ASSERT_TRUE(read.has_value()) << error;
  EXPECT_EQ(read->server_no_context_takeover, c.server_fresh);
  EXPECT_EQ(read->client_no_context_takeover, c.client_fresh);
  EXPECT_EQ(read->server_max_window_bits, c.server_bits);
}

INSTANTIATE_TEST_SUITE_P(, WebSocketDeflateOffers, ::testing::ValuesIn(kOfferCases),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(WebSocketDeflateAnswer, ClientRefusesWhatItDidNotOffer) {
  struct Case {
    const char* answer;
    bool ok;
  };

  const Case cases[] = {
      {"permessage-deflate; client_max_window_bits=9", true},
      {"permessage-deflate; client_max_window_bits=8", false},  // a window zlib cannot make
      {"permessage-deflate; client_max_window_bits", false},    // a value is required in an answer
      {"permessage-deflate, permessage-deflate", false},
      {"x-webkit-deflate-frame", false},
      {"permessage-deflate; mystery", false},
  };
  for (const Case& c : cases) {
    std::string error;
    EXPECT_EQ(ReadDeflateAnswer(c.answer, error).has_value(), c.ok) << c.answer;
    EXPECT_EQ(error.empty(), c.ok) << c.answer;
  }
}

// ---- The message deflater ----

TEST(WebSocketMessageDeflater, RoundTripsAcrossMessagesAndStopsAtTheBound) {
  for (const bool fresh : {false, true}) {
    SCOPED_TRACE(fresh ? "no context takeover" : "context kept");
    DeflateParams params{.server_no_context_takeover = fresh, .client_no_context_takeover = fresh};
    MessageDeflater client(params, false);
    MessageDeflater server(params, true);
    // An empty message between others: its payload must still end the stream's block, or
    // the next message is read as part of it.
    const std::vector<std::string> messages = {"the first message, the first message",
                                               "",
                                               "",
                                               "the first message again",
                                               std::string(100000, 'x'),
                                               ""};
    for (const std::string& m : messages) {
      std::string wire;
      std::string back;
      client.Compress(m, wire);
      ASSERT_EQ(server.Decompress(wire, m.size(), back), MessageDeflater::Result::kOk);
      EXPECT_EQ(back, m);
      server.Compress(m, wire);
      ASSERT_EQ(client.Decompress(wire, m.size(), back), MessageDeflater::Result::kOk);
      EXPECT_EQ(back, m);
    }
  }
  // The bound: exactly the message's size inflates, a byte less does not.
  MessageDeflater sender({}, false);
  std::string wire;
  std::string out;
  sender.Compress(std::string(70000, 'z'), wire);
  EXPECT_EQ(MessageDeflater({}, true).Decompress(wire, 70000, out), MessageDeflater::Result::kOk);
  EXPECT_EQ(MessageDeflater({}, true).Decompress(wire, 69999, out),
            MessageDeflater::Result::kTooBig);
  EXPECT_LE(out.size(), 69999u);
  EXPECT_EQ(MessageDeflater({}, true).Decompress("\xff\xff\xff\xff", 1000, out),
            MessageDeflater::Result::kBad);
}

}  // namespace
}  // namespace quorvin::web::websocket
