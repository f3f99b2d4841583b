/*
 * Feeds literal JSON-RPC lines to decode_client_message and checks which alternative of the
 * message variant comes back, or what the error keeps when a line fails. A last test compares
 * outgoing lines byte for byte. The tests share no state, and the loops attach the input line to
 * their failures.
 */
#include "quarn/mcp/server/message.h"

#include <gtest/gtest.h>

namespace quarn_mcp {
namespace {

// Indexes 0 to 3 are a request, a notification, a result and an error, so reordering the variant's
// alternatives fails here even when decoding still works.
TEST(Messages, DecodeKinds) {
  struct Case {
    const char* line;
    int kind;  // variant index, -1 for a decoding failure
  };
  // An id must be a string or an integer: null and 1.5 fail. An unknown method passes with an id
  // and fails without one. A cancelled notification without requestId has to fail here, because
  // serve_loop reads that member without checking for it.
  const Case cases[] = {
      {R"({"jsonrpc":"2.0","id":1,"method":"ping"})", 0},
      {R"({"jsonrpc":"2.0","id":"a","method":"x/custom","params":{}})", 0},
      {R"({"jsonrpc":"2.0","method":"notifications/initialized"})", 1},
      {R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":7}})", 1},
      {R"({"jsonrpc":"2.0","id":3,"result":{}})", 2},
      {R"({"jsonrpc":"2.0","id":3,"error":{"code":-1,"message":"m"}})", 3},
      {R"({"jsonrpc":"2.0","error":{"code":-1,"message":"m"}})", 3},
      {R"({"jsonrpc":"2.0","method":"ping"})", -1},
      {R"({"jsonrpc":"2.0","method":"x/custom"})", -1},
      {R"({"jsonrpc":"2.0","id":null,"method":"ping"})", -1},
      {R"({"jsonrpc":"2.0","id":1.5,"method":"ping"})", -1},
      {R"({"jsonrpc":"1.0","id":1,"method":"ping"})", -1},
      {R"({"id":1,"method":"ping"})", -1},
      {R"({"jsonrpc":"2.0","id":1,"method":"ping","params":[]})", -1},
      {R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"1"}})", -1},
      {R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{}})", -1},
      {R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"grep","arguments":3}})", -1},
      {R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{}})", -1},
      {R"(hello)", -1},
      {R"([1])", -1},
  };
  for (const auto& c : cases) {
    auto r = decode_client_message(c.line);
    EXPECT_EQ(r ? static_cast<int>(r->index()) : -1, c.kind) << c.line;
  }
}

// A failed line carries what the transport's drop rule reads (the string "method" of an object and whether
// it has an "id"), and a syntax error the library's own text, so nothing parses the line a second time.
TEST(Messages, DecodeErrorKeepsWhatTheDropRuleReads) {
  struct Case {
    const char* line;
    std::optional<std::string> method;
    bool has_id;
  };
  // Only a top-level object counts, so the method inside the array is not reported. A null id
  // still counts as present, and a method of 7 gives no method but keeps has_id true. Trailing
  // text after a whole object is a syntax error, which loses the method too.
  const Case cases[] = {
      {R"(hello)", std::nullopt, false},
      {R"([{"method":"x/custom"}])", std::nullopt, false},
      {R"({"jsonrpc":"2.0","method":"x/custom"})", "x/custom", false},
      {R"({"jsonrpc":"1.0","id":1,"method":"ping"})", "ping", true},
      {R"({"jsonrpc":"2.0","id":null,"method":"x/custom"})", "x/custom", true},
      {R"({"jsonrpc":"2.0","id":1,"method":7})", std::nullopt, true},
      {R"({"jsonrpc":"2.0","method":"notifications/unknown"})", "notifications/unknown", false},
      {R"({"jsonrpc":"2.0","method":"x/custom"} {})", std::nullopt, false},
  };
  for (const auto& c : cases) {
    auto r = decode_client_message(c.line);
    ASSERT_FALSE(r) << c.line;
    EXPECT_EQ(r.error().method, c.method) << c.line;
    EXPECT_EQ(r.error().has_id, c.has_id) << c.line;
  }
  // 1e999 is well-formed but overflows a double, which the library reports as out_of_range and not
  // parse_error, so the handler below catches their common base.
  for (const char* bad : {R"({"a":)", R"({"a":1} x)", "\"\\q\"", "1e999"}) {
    std::string thrown;
    try {
      // The expected text is taken from the library at run time, so a change in its wording does
      // not break the test.
      const nlohmann::json v = nlohmann::json::parse(bad);
      ADD_FAILURE() << "parsed: " << v.dump();
    } catch (const nlohmann::json::exception& e) {
      thrown = e.what();
    }
    auto r = decode_client_message(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_FALSE(thrown.empty()) << bad;
    EXPECT_EQ(r.error().text, thrown) << bad;
  }
}

TEST(Messages, Lines) {
  EXPECT_EQ(parse_error_line(), R"({"jsonrpc":"2.0","error":{"code":-32700,"message":"Parse error"}})");
  EXPECT_EQ(error_line(nlohmann::json("x"), RpcError{-32601, "a\"b"}),
            R"({"jsonrpc":"2.0","id":"x","error":{"code":-32601,"message":"a\"b"}})");
  nlohmann::ordered_json r;
  r["b"] = 1;
  r["a"] = "\xC3\xA9";
  EXPECT_EQ(response_line(nlohmann::json(7), r), "{\"jsonrpc\":\"2.0\",\"id\":7,\"result\":{\"b\":1,\"a\":\"\xC3\xA9\"}}");
}

}  // namespace
}  // namespace quarn_mcp
