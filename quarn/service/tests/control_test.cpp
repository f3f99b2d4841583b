// Control lines: the line framing at its limits, and one table per record family (hello, reply, status)
// for the strict decoding rules, plus the exact texts written.

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

#include "quarn/service/control.h"
#include "quarn/service/frame.h"

namespace quarn_service {
namespace {

using namespace std::string_literals;

// The options object with each member at its default, in the order the encoder writes them. Tests
// rely on both facts: it must decode to IndexOptions{}, and it is spliced unchanged into the exact
// texts expected from encode_message.
const std::string kOptions =
    R"({"warmup":true,"content_indexing":true,"watch":true,"follow_symlinks":false,"max_cached_files":null,)"
    R"("frecency_db":null,"enable_home_scan":false,"enable_root_scan":false,"extra_ignore":[],"disable_git":false,)"
    R"("disable_ignore_files":false})";

// A connected pair of stream sockets closed on scope exit. Tests read from r while the bytes sent
// through w arrive from another thread.
struct Pipe {
  int r = -1, w = -1;
  Pipe() {
    int fds[2];
    // EXPECT rather than ASSERT, because ASSERT returns from the function and cannot be used in a
    // constructor.
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    r = fds[0], w = fds[1];
  }
  ~Pipe() {
    ::close(r);
    if (w >= 0) ::close(w);
  }
  // Hands w over to the thread, which closes it after the last byte so that the reader sees end of
  // stream. It can be called once per Pipe.
  void send_and_close(const std::string& bytes) {
    // Writing happens on its own thread because a large message, such as the 200000 spaces below,
    // can fill the socket buffer and block until somebody reads. The bytes are captured by copy
    // since the detached thread can outlive the call. The send result is dropped: a reader that
    // stops at the limit closes its end early, and the send may then fail.
    std::thread([fd = w, bytes] {
      (void)send_all(fd, bytes);
      ::close(fd);
    }).detach();
    // The thread now owns the descriptor. Without this the destructor would close the same number
    // a second time, perhaps after it was reused for another socket.
    w = -1;
  }
};

TEST(ReadLineLimited, LimitEdgesAndLeftoverBytes) {
  // The frame around the x characters is 8 bytes: 6 for {"a":" and 2 for "}. With 65536 - 8 of
  // them the text is exactly 65536 bytes, the longest that is accepted; the line feed comes on top
  // and is not counted.
  const std::string json = "{\"a\":\"" + std::string(65'536 - 8, 'x') + "\"}";
  ASSERT_EQ(json.size(), 65'536u);
  {
    Pipe p;
    // The s suffix makes the literal a std::string with its full length; as a C string it would
    // end at its first zero byte and nothing would follow the line.
    p.send_and_close(json + "\n" + "\x00\x00\x00\x01\x07"s);
    BufferedReader reader(p.r);
    const auto line = read_line_limited(reader, kHelloLineLimit);
    ASSERT_TRUE(line.has_value());
    EXPECT_EQ(*line, json + "\n");
    // The bytes after the line feed are the next protocol's: a frame read through the same reader.
    EXPECT_EQ(read_frame(reader)->kind, ProgramRequest::Kind::IsScanning);
  }
  // One x more than above gives 65537 bytes, which is too large even though a line feed follows.
  // The 200000 spaces have no line feed at all, so the limit must also stop a line that never
  // ends. Below the limit, end of stream before a line feed counts as closed, whether nothing or
  // part of a line had arrived.
  const struct {
    std::string sent;
    MessageError::Kind kind;
    std::string text;
  } cases[] = {
      {"{\"a\":\"" + std::string(65'536 - 7, 'x') + "\"}\n", MessageError::Kind::TooLarge, "message exceeds 65536 bytes"},
      {std::string(200'000, ' '), MessageError::Kind::TooLarge, "message exceeds 65536 bytes"},
      {"", MessageError::Kind::Closed, "connection closed"},
      {"{\"tok", MessageError::Kind::Closed, "connection closed"},
  };
  for (const auto& c : cases) {
    Pipe p;
    p.send_and_close(c.sent);
    BufferedReader reader(p.r);
    const auto line = read_line_limited(reader, kHelloLineLimit);
    ASSERT_FALSE(line.has_value());
    EXPECT_EQ(line.error().kind, c.kind);
    EXPECT_EQ(line.error().display(), c.text);
  }
}

// Adds the line feed that a received line still carries, so table rows hold only the text before
// it.
std::string hello(const std::string& body) { return body + "\n"; }

TEST(DecodeHello, MemberRulesTable) {
  // The request shared by most rows that decode, so one set of checks in the loop fits them all; a
  // new accepted row must describe this same session with token t and protocol 7.
  const std::string session = R"({"request":"session","scope":"/w","options":)" + kOptions + "}";
  // Accepted rows show that member order is free at both levels, that an unknown member such as
  // build is ignored, and that a carriage return before the line feed is plain whitespace.
  // Rejected rows cover duplicates, missing members and number types: 4294967296 is 2^32, one past
  // the largest u32, and 7.0 is refused although its value is whole. A zero byte is not
  // whitespace, so after the closing brace it counts as trailing characters.
  const struct {
    std::string line;
    std::string error;  // empty: decodes
  } cases[] = {
      {R"({"token":"t","protocol":7,"request":)" + session + "}", ""},
      {R"({"protocol":7,"request":)" + session + R"(,"token":"t"})", ""},
      {R"({"token":"t","protocol":7,"build":"x","request":{"scope":"/w","options":)" + kOptions +
           R"(,"request":"session"}})",
       ""},
      {R"({"token":"t","protocol":7,"request":)" + session + "}\r", ""},
      {R"({"token":"t","token":"u","protocol":7,"request":)" + session + "}", "duplicate field `token`"},
      {R"({"token":"t","protocol":7,"request":{"request":"session","scope":"/w"}})", "missing field `options`"},
      {R"({"token":"t","protocol":7,"request":{"request":"sessions"}})",
       "unknown variant `sessions`, expected one of `session`, `program`, `watch`, `status`, `stop`"},
      {R"({"token":"t","protocol":-1,"request":{"request":"status"}})", "invalid value: integer `-1`, expected u32"},
      {R"({"token":"t","protocol":4294967296,"request":{"request":"status"}})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"token":"t","protocol":7.0,"request":{"request":"status"}})", "invalid type: floating point `7.0`, expected u32"},
      {R"({"token":"t","protocol":"7","request":{"request":"status"}})", "invalid type: string \"7\", expected u32"},
      {R"({"token":"t","protocol":7,"request":{"request":"status"}} {})", "trailing characters"},
      {R"({"token":"t","protocol":7,"request":{"request":"status"}})" + "\0"s, "trailing characters"},
      {R"({"token":"t","protocol":7,"request":{"request":"st)" + "\0"s + R"(atus"}})", "control character"},
      {"", "EOF while parsing a value"},
  };
  for (const auto& c : cases) {
    const auto h = decode_hello(hello(c.line));
    if (c.error.empty()) {
      ASSERT_TRUE(h.has_value()) << c.line << ": " << h.error();
      EXPECT_EQ(h->token, "t");
      EXPECT_EQ(h->protocol, 7u);
      EXPECT_EQ(h->request.kind, Request::Kind::Session);
      EXPECT_EQ(h->request.scope, "/w");
      EXPECT_EQ(h->request.options, IndexOptions{});
      continue;
    }
    ASSERT_FALSE(h.has_value()) << c.line;
    // Rows give only the start of the message. The position that follows is checked for its
    // wording but not its column number, so a row need not be recounted when its text changes.
    EXPECT_TRUE(h.error().text.starts_with(c.error)) << h.error();
    EXPECT_NE(h.error().text.find(" at line 1 column "), std::string::npos) << h.error();
  }
}

TEST(DecodeHello, OptionsAndHeaderPass) {
  // The two optional members may be missing or null; extra_ignore may not.
  std::string no_optionals = kOptions;
  // Each member is removed together with its trailing comma, so the remaining text stays valid
  // JSON and the test meets the missing member, not a syntax error.
  for (const std::string member : {R"("max_cached_files":null,)", R"("frecency_db":null,)"}) {
    no_optionals.erase(no_optionals.find(member), member.size());
  }
  const auto a = decode_hello(R"({"token":"t","protocol":7,"request":{"request":"program","scope":"/w","options":)" +
                              no_optionals + "}}");
  ASSERT_TRUE(a.has_value()) << a.error();
  EXPECT_EQ(a->request.kind, Request::Kind::Program);
  EXPECT_FALSE(a->request.options.max_cached_files.has_value());
  std::string no_ignore = kOptions;
  // 18 is the length of the searched text including its comma: 14 for the quoted name, 1 for the
  // colon, 2 for the brackets and 1 for the comma.
  no_ignore.erase(no_ignore.find(R"("extra_ignore":[],)"), 18);
  EXPECT_TRUE(decode_hello(R"({"token":"t","protocol":7,"request":{"request":"program","scope":"/w","options":)" +
                           no_ignore + "}}")
                  .error()
                  .text.starts_with("missing field `extra_ignore`"));
  // The header pass does not look into the request, so a request this build cannot decode does not hide a
  // wrong token or protocol; without a token the header itself fails.
  const auto header = decode_hello_header(R"({"token":"bad","protocol":6,"request":{"request":"teleport","x":[1]}})");
  ASSERT_TRUE(header.has_value()) << header.error();
  EXPECT_EQ(header->token, "bad");
  EXPECT_EQ(header->protocol, 6u);
  EXPECT_TRUE(decode_hello_header(R"({"protocol":7,"request":{"request":"status"}})")
                  .error()
                  .text.starts_with("missing field `token`"));
  // Passing over the request still means parsing it: a line cut off inside the request fails even
  // though token and protocol were already complete.
  EXPECT_FALSE(decode_hello_header(R"({"token":"t","protocol":7,"request":{"request":)").has_value());
}

// Compares whole strings, so member order, spacing and the final line feed are all fixed here. A
// change to any of them changes what peers receive.
TEST(EncodeMessage, HelloAndRepliesWrittenExactly) {
  Hello h{"0123456789abcdef0123456789abcdef", PROTOCOL, Request{Request::Kind::Session, "/w", IndexOptions{}, {}}};
  EXPECT_EQ(*encode_message(h),
            R"({"token":"0123456789abcdef0123456789abcdef","protocol":7,"request":{"request":"session","scope":"/w","options":)" +
                kOptions + "}}\n");
  // The scope holds a line feed and quotes. Both must be escaped, since a raw line feed would end
  // the message early for a reader that splits on it.
  Request watch{Request::Kind::Watch, "/w\n\"q\"", IndexOptions{}, WatchRequest{"**/*.rs", {"target"}, true, false}};
  // Zero is a set value and differs from an absent one, which is written as null; the round trip
  // below would fail if the encoder or decoder merged the two.
  watch.options.max_cached_files = 0, watch.options.frecency_db = "/db";
  const auto line = encode_message(Hello{"t", PROTOCOL, watch});
  ASSERT_TRUE(line.has_value());
  EXPECT_NE(line->find(R"("scope":"/w\n\"q\"")"), std::string::npos);
  EXPECT_NE(line->find(R"("subscription":{"pattern":"**/*.rs","ignore":["target"],"repository":true,"refs":false})"),
            std::string::npos);
  EXPECT_EQ(decode_hello(*line)->request, watch);
  // A stop request carries neither scope nor options, so these members are left out instead of
  // being written with defaults.
  EXPECT_EQ(*encode_message(Hello{"t", PROTOCOL, Request{Request::Kind::Stop}}),
            "{\"token\":\"t\",\"protocol\":7,\"request\":{\"request\":\"stop\"}}\n");

  // The empty warnings list is still written, because decode_reply rejects a ready reply without
  // that member.
  EXPECT_EQ(*encode_message(Reply{Reply::Kind::Ready}), "{\"reply\":\"ready\",\"warnings\":[]}\n");
  EXPECT_EQ(*encode_message(Reply{Reply::Kind::Stopped}), "{\"reply\":\"stopped\"}\n");
  // One reply is reused for several errors below. Each assignment replaces the whole error, so no
  // member of the previous kind shows up in the next text.
  Reply busy{Reply::Kind::Error};
  busy.error = ServiceError::busy(2);
  EXPECT_EQ(*encode_message(busy), "{\"reply\":\"error\",\"error\":{\"kind\":\"busy\",\"sessions\":2}}\n");
  busy.error = ServiceError::protocol(7, 6);
  EXPECT_EQ(*encode_message(busy),
            "{\"reply\":\"error\",\"error\":{\"kind\":\"protocol\",\"service\":7,\"client\":6}}\n");
  busy.error = ServiceError::invalid_request("message exceeds 65536 bytes");
  EXPECT_EQ(*encode_message(busy),
            "{\"reply\":\"error\",\"error\":{\"kind\":\"invalid_request\",\"reason\":\"message exceeds 65536 bytes\"}}\n");
  // A path that is not UTF-8 writes nothing.
  busy.error = ServiceError::scope_refused("/home/\xff");
  EXPECT_EQ(encode_message(busy).error().display(), "path contains invalid UTF-8 characters");
  // Shows that a failed encoding puts no partial line on the socket. The writing end is closed
  // before the read, so the read returns 0 for end of stream instead of blocking; a single stray
  // byte would make it return 1.
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  EXPECT_FALSE(write_message(pair[0], busy).has_value());
  ::close(pair[0]);
  char c;
  EXPECT_EQ(::read(pair[1], &c, 1), 0);
  ::close(pair[1]);
}

// One index and one session, used by both the reply and the listing tests, whose expected texts
// repeat these values. The repository is left unset so that it appears as null. The session's
// scope /w/src lies below its index's root /w, which keeps the two paths apart in the output.
ServiceStatus sample_status() {
  ServiceStatus s;
  s.pid = 4242, s.build = std::string(64, 'a'), s.index_count = 1;
  IndexStatus i;
  i.id = "idx-1", i.root = "/w", i.state = IndexState::Ready, i.watcher = IndexWatcherState::Failed;
  s.indexes.push_back(i);
  s.sessions.push_back(SessionStatus{SessionKind::Program, "/w/src", "idx-1", "/w"});
  return s;
}

// Unknown names are treated differently by level. An unknown error kind such as quota still
// decodes and displays a general text, while an unknown reply such as done fails. A known kind
// without its required member also fails: busy without sessions is an error, not a count of zero.
TEST(DecodeReply, ReplyAndServiceErrorTable) {
  const struct {
    std::string line;
    std::string outcome;  // a display text of the decoded reply, or "!" + the start of the error
  } cases[] = {
      {R"({"reply":"error","error":{"kind":"quota","limit":3}})", "the service reported an error this client does not know"},
      {R"({"error":{"reason":"x","kind":"invalid_request"},"reply":"error"})", "invalid service request: x"},
      {R"({"reply":"error","error":{"kind":"protocol","service":7,"client":6}})",
       "service protocol 7 is incompatible with client protocol 6"},
      {R"({"reply":"error","error":{"kind":"scope","path":"/w","reason":"gone"}})", "scope /w is unavailable: gone"},
      {R"({"reply":"error","error":{"kind":"busy"}})", "!missing field `sessions`"},
      {R"({"reply":"error","error":{"sessions":2}})", "!missing field `kind`"},
      {R"({"reply":"error"})", "!missing field `error`"},
      {R"({"reply":"ready"})", "!missing field `warnings`"},
      {R"({"reply":"done"})", "!unknown variant `done`, expected one of `ready`, `status`, `stopped`, `error`"},
      {R"({"reply":"stopped","extra":1})", "stopped"},
      {R"({"reply":"stopped","reply":"stopped"})", "!duplicate field `reply`"},
      {R"({"reply":"ready","warnings":["slow disk"]} )" "\r", "ready: slow disk"},
      {R"(["ready",[]])", "!invalid type: sequence"},
  };
  for (const auto& c : cases) {
    const auto r = decode_reply(c.line + "\n");
    // The exclamation mark only marks rows that must fail; substr(1) removes it before the
    // comparison with the error text.
    if (c.outcome.starts_with("!")) {
      ASSERT_FALSE(r.has_value()) << c.line;
      EXPECT_TRUE(r.error().text.starts_with(c.outcome.substr(1))) << r.error();
      continue;
    }
    ASSERT_TRUE(r.has_value()) << c.line << ": " << r.error();
    // Reduces the reply to one string so that a single column can describe the error, stopped and
    // ready kinds. Only the first warning is shown, and no row decodes to a status reply, which
    // would be labelled ready here.
    const std::string shown = r->kind == Reply::Kind::Error     ? r->error.display()
                              : r->kind == Reply::Kind::Stopped ? "stopped"
                                                                : "ready: " + (r->warnings.empty() ? "" : r->warnings[0]);
    EXPECT_EQ(shown, c.outcome);
  }
}

TEST(DecodeReply, StatusRecordsTable) {
  Reply status{Reply::Kind::Status};
  status.status = sample_status();
  const std::string line = *encode_message(status);
  // The start and the end of the line are matched separately, leaving out the options object
  // between them. The equality check after decoding covers that part.
  EXPECT_TRUE(line.starts_with(R"({"reply":"status","pid":4242,"build":")" + std::string(64, 'a') +
                               R"(","protocol":7,"index_count":1,"indexes":[{"id":"idx-1","root":"/w","repository":null,"options":)"))
      << line;
  EXPECT_NE(line.find(R"("state":"ready","watcher":"failed"}],"sessions":[{"kind":"program","scope":"/w/src","index":"idx-1","root":"/w"}]})"),
            std::string::npos);
  EXPECT_EQ(*decode_reply(line), status);

  // Derives each row from the encoded line by replacing the first occurrence of a text, so rows
  // differ from a valid message in one place. The text must occur: otherwise find gives npos and
  // replace throws. It must also be specific enough, which is why the session's root is matched
  // with its closing brackets; the index's root comes earlier in the line.
  auto edit = [&](const std::string& from, const std::string& to) {
    std::string s = line;
    s.replace(s.find(from), from.size(), to);
    return s;
  };
  const struct {
    std::string line;
    std::string error;  // empty: decodes
  } cases[] = {
      {edit("\"index_count\":1,", ""), "missing field `index_count`"},
      {edit("\"index_count\":1,", "\"index_count\":1,\"uptime\":9,"), ""},
      {edit("\"repository\":null,", ""), ""},
      {edit("\"pid\":4242", "\"pid\":4242,\"pid\":1"), "duplicate field `pid`"},
      {edit("\"watcher\":\"failed\"", "\"watcher\":\"paused\""),
       "unknown variant `paused`, expected one of `disabled`, `starting`, `ready`, `failed`, `stopped`"},
      {edit("\"state\":\"ready\"", "\"state\":\"Ready\""), "unknown variant `Ready`, expected one of `scanning`, `ready`"},
      {edit("\"kind\":\"program\"", "\"kind\":\"shell\""), "unknown variant `shell`, expected one of `mcp`, `program`, `watch`"},
      {edit(",\"root\":\"/w\"}]}", "}]}"), "missing field `root`"},
  };
  for (const auto& c : cases) {
    const auto r = decode_reply(c.line);
    if (c.error.empty()) {
      ASSERT_TRUE(r.has_value()) << c.line << ": " << r.error();
      // Holds for both accepted rows: one keeps the null repository and adds an unknown member,
      // the other drops the member, and absent must mean the same as null.
      EXPECT_EQ(r->status.indexes.at(0).repository, std::nullopt);
      continue;
    }
    ASSERT_FALSE(r.has_value()) << c.line;
    EXPECT_TRUE(r.error().text.starts_with(c.error)) << r.error();
  }
}

// A malformed line is consumed whole, so the same reader goes on with the next message. The calls
// therefore depend on their order: the bad reply, the stopped reply, the empty line and finally
// end of stream.
TEST(ReadMessage, DecodingFailuresAreMalformed) {
  Pipe p;
  p.send_and_close("{\"reply\":\"done\"}\n{\"reply\":\"stopped\"}\n\n");
  BufferedReader reader(p.r);
  const auto done = read_message<Reply>(reader, kReplyLineLimit);
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(done.error().kind, MessageError::Kind::Malformed);
  EXPECT_TRUE(done.error().display().starts_with("malformed message: unknown variant `done`")) << done.error().display();
  EXPECT_EQ(read_message<Reply>(reader, kReplyLineLimit)->kind, Reply::Kind::Stopped);
  EXPECT_EQ(read_message<Reply>(reader, kReplyLineLimit).error().kind, MessageError::Kind::Malformed);  // empty line
  EXPECT_EQ(read_message<Reply>(reader, kReplyLineLimit).error().kind, MessageError::Kind::Closed);
}

TEST(CheckHello, OrderOfChecks) {
  const std::string token = "0123456789abcdef0123456789abcdef";
  // Wraps a text as a successfully read line, so that the table can also hold read failures in the
  // same column.
  auto line = [](const std::string& s) { return std::expected<std::string, MessageError>(s + "\n"); };
  auto reply_of = [](const HelloVerdict& v) { return v.reply ? std::string(*encode_message(*v.reply)) : "accepted"; };
  // Rows break several rules at once to show which check wins: token first, then protocol, then
  // the request. A bad token with an unknown request reports only unauthorized, and a good token
  // with protocol 6 and an unknown request reports the protocol. The token cut to 31 of its 32
  // characters shows that a matching prefix is not enough.
  const struct {
    std::expected<std::string, MessageError> line;
    std::string reply;
  } cases[] = {
      {line(R"({"token":"bad","protocol":7,"request":{"request":"status"}})"),
       "{\"reply\":\"error\",\"error\":{\"kind\":\"unauthorized\"}}\n"},
      {line(R"({"token":"bad","protocol":7,"request":{"request":"teleport"}})"),
       "{\"reply\":\"error\",\"error\":{\"kind\":\"unauthorized\"}}\n"},
      {line(R"({"token":")" + token + R"(","protocol":6,"request":{"request":"teleport"}})"),
       "{\"reply\":\"error\",\"error\":{\"kind\":\"protocol\",\"service\":7,\"client\":6}}\n"},
      {line(R"({"token":")" + token.substr(0, 31) + R"(","protocol":7,"request":{"request":"status"}})"),
       "{\"reply\":\"error\",\"error\":{\"kind\":\"unauthorized\"}}\n"},
      {line(R"({"protocol":7,"request":{"request":"status"}})"),
       "{\"reply\":\"error\",\"error\":{\"kind\":\"invalid_request\",\"reason\":\"missing field `token` at line 1 column "},
      {std::unexpected(MessageError{MessageError::Kind::TooLarge, kHelloLineLimit}),
       "{\"reply\":\"error\",\"error\":{\"kind\":\"invalid_request\",\"reason\":\"message exceeds 65536 bytes\"}}\n"},
      {line(R"({"token":")" + token + R"(","protocol":7,"request":{"request":"status"}})"), "accepted"},
  };
  for (const auto& c : cases) {
    const std::string got = reply_of(check_hello(c.line, token));
    // The row for the missing token stops before the column number. What may follow is that number
    // and the four closing characters, a quote, two braces and a line feed, so 8 extra bytes leave
    // room for four digits.
    EXPECT_TRUE(got.starts_with(c.reply) && (got.size() - c.reply.size() <= 8)) << got;
  }
  // With token and protocol both right, the full decoding is reached and its error text becomes
  // the reason in the reply.
  const auto teleport = check_hello(line(R"({"token":")" + token + R"(","protocol":7,"request":{"request":"teleport"}})"), token);
  ASSERT_TRUE(teleport.reply.has_value());
  EXPECT_TRUE(teleport.reply->error.reason.starts_with("unknown variant `teleport`")) << teleport.reply->error.reason;
  // Here the verdict has neither a hello nor a reply, so a caller must look at both and cannot
  // take a missing reply as acceptance.
  const auto closed = check_hello(std::unexpected(MessageError{}), token);
  EXPECT_FALSE(closed.hello || closed.reply);
}

TEST(RenderServiceList, IndentedListing) {
  EXPECT_EQ(*render_service_list({}), "{\n  \"services\": []\n}");
  // A stopped entry without error or status: absent parts are left out of the listing, not written
  // as null. The second entry has both, and its status members appear directly in the entry. Its
  // stopped flag is false and is therefore not written, whereas current is written either way.
  ServiceListEntry stopped{"endpoint-0123456789abcdef.json", true, true, std::nullopt, std::nullopt};
  ServiceListEntry other{"endpoint-fedcba9876543210.json", false, false, "unreachable: connection refused", sample_status()};
  const auto text = render_service_list({stopped, other});
  ASSERT_TRUE(text.has_value());
  std::string want = R"({
  "services": [
    {
      "endpoint": "endpoint-0123456789abcdef.json",
      "current": true,
      "stopped": true
    },
    {
      "endpoint": "endpoint-fedcba9876543210.json",
      "current": false,
      "error": "unreachable: connection refused",
      "pid": 4242,
      "build": "BUILD",
      "protocol": 7,
      "index_count": 1,
      "indexes": [
        {
          "id": "idx-1",
          "root": "/w",
          "repository": null,
          "options": {
            "warmup": true,
            "content_indexing": true,
            "watch": true,
            "follow_symlinks": false,
            "max_cached_files": null,
            "frecency_db": null,
            "enable_home_scan": false,
            "enable_root_scan": false,
            "extra_ignore": [],
            "disable_git": false,
            "disable_ignore_files": false
          },
          "state": "ready",
          "watcher": "failed"
        }
      ],
      "sessions": [
        {
          "kind": "program",
          "scope": "/w/src",
          "index": "idx-1",
          "root": "/w"
        }
      ]
    }
  ]
})";
  // The search is case-sensitive, so it finds the placeholder and not the member name build.
  want.replace(want.find("BUILD"), 5, std::string(64, 'a'));
  EXPECT_EQ(*text, want);
  // One path that is not UTF-8 fails the whole listing; the entry is not skipped.
  other.status->indexes[0].root = "/w/\xff";
  EXPECT_EQ(render_service_list({other}).error().display(), "path contains invalid UTF-8 characters");
}

}  // namespace
}  // namespace quarn_service
