/*
 * Feeds single lines to decode_request and checks either the exact request that comes out or that
 * none does. A request may be an object with named fields in free order or an array with the
 * fields in fixed order, and both give the same WatchRequest or CloseRequest. The refused table
 * sets the limits, so a more lenient parser makes rows fail.
 */
#include "watcher/wire.h"

#include <gtest/gtest.h>

namespace tovanik::watcher {
namespace {

TEST(DecodeRequest, AcceptedLines) {
  struct Case {
    std::string line;
    Wire want;
  };
  const Case cases[] = {
      {R"({"op":"watch","id":1,"directory":"/tmp","recursive":true,"names":false})", WatchRequest{1, "/tmp", true, false}},
      {R"({"directory":"rel","names":true,"recursive":false,"id":7,"op":"watch"})", WatchRequest{7, "rel", false, true}},
      {R"({"op":"watch","id":1,"directory":"/t","recursive":true,"names":true,"extra":{"deep":[1,{"a":null}]},"x":-1.5e3})",
       WatchRequest{1, "/t", true, true}},
      {R"({"op":"close","id":18446744073709551615})", CloseRequest{18446744073709551615ull}},
      {R"({"op":"close","id":3,"directory":"","recursive":0,"names":"x"})", CloseRequest{3}},
      {R"({"op":"close","id":3,"directory":1,"directory":2})", CloseRequest{3}},
      {R"({"o\u0070":"close","id":3})", CloseRequest{3}},
      {R"(["close",7])", CloseRequest{7}},
      {R"(["watch",2,"/a b",false,true])", WatchRequest{2, "/a b", false, true}},
      {R"({"op":"watch","id":1,"directory":"/x\u0000y","recursive":true,"names":true})",
       WatchRequest{1, std::string("/x\0y", 4), true, true}},
      {"{\"op\":\"close\",\"id\":1}  \t\r\n", CloseRequest{1}},
      // 127 levels: the outer object and 126 arrays.
      {R"({"op":"close","id":1,"x":)" + std::string(126, '[') + std::string(126, ']') + "}", CloseRequest{1}},
  };
  for (const auto& c : cases) {
    auto got = decode_request(c.line);
    // Stops the test here on a refusal, because the next line reads the decoded value.
    ASSERT_TRUE(got.has_value()) << c.line;
    EXPECT_EQ(*got, c.want) << c.line;
  }
}

TEST(DecodeRequest, RefusedLines) {
  // An id must be a plain integer from 1 to 18446744073709551615, so 1.0, 1e3 and -0 fail. 127
  // arrays inside the object make 128 levels, one more than is accepted. The explicit length of 25
  // keeps the NUL and "zzz" after the 21 characters of a valid request, which would otherwise
  // pass.
  const std::string refused[] = {
      "",
      "null",
      "7",
      R"("watch")",
      R"({})",
      R"({"op":"Watch","id":1,"directory":"/t","recursive":true,"names":true})",
      R"({"op":"watch","id":1,"directory":"/t","recursive":true})",
      R"({"op":"watch","id":1,"directory":"/t","names":true})",
      R"({"op":"watch","id":0,"directory":"/t","recursive":true,"names":true})",
      R"({"op":"watch","id":1,"directory":"","recursive":true,"names":true})",
      R"({"op":"watch","id":1,"directory":7,"recursive":true,"names":true})",
      R"({"op":"watch","id":1,"directory":"/t","recursive":1,"names":true})",
      R"({"op":"watch","id":1,"directory":"/t","recursive":"true","names":null})",
      R"({"op":"close","id":0})",
      R"({"op":"close","id":18446744073709551616})",
      R"({"op":"close","id":-1})",
      R"({"op":"close","id":-0})",
      R"({"op":"close","id":1.0})",
      R"({"op":"close","id":1e3})",
      R"({"op":"close","id":"1"})",
      R"({"op":"close","id":01})",
      R"({"op":"close","id":+1})",
      R"({"op":"close","id":1,"id":2})",
      R"({"op":"close","op":"close","id":1})",
      R"({"op":"close","id":1}{"op":"close","id":2})",
      R"({"op":"close","id":1} x)",
      std::string("{\"op\":\"close\",\"id\":1}\0zzz", 25),
      "{\"op\":\"close\",\"id\":1}\f",
      "{\"op\":\"close\",\"id\":1}\v",
      R"([])",
      R"(["close"])",
      R"(["close",7,8])",
      R"(["watch",1,"/t",true])",
      R"(["Close",7])",
      R"([7,"close"])",
      R"(["close",[7]])",
      R"({"op":["close"],"id":1})",
      "{\"op\":\"close\",\"id\":1,\"x\":\"\xff\"}",
      "{\"op\":\"close\",\"id\":1,\"x\":\"\xc0\xaf\"}",
      R"({"op":"close","id":1,"x":"\ud800"})",
      R"({"op":"close","id":1,"x":"\udc00x"})",
      "{\"op\":\"close\",\"id\":1,\"x\":\"a\tb\"}",
      "\xEF\xBB\xBF{\"op\":\"close\",\"id\":1}",
      R"({"op":"close","id":1,} )",
      R"({"op":"close","id":1 /* c */})",
      R"({'op':'close','id':1})",
      R"({"op":"close","id":1,"x":)" + std::string(127, '[') + std::string(127, ']') + "}",
      std::string(200000, '['),
  };
  // The text shown on failure is cut because the last row is 200000 brackets long.
  for (const auto& line : refused) EXPECT_FALSE(decode_request(line).has_value()) << line.substr(0, 120);
}

}  // namespace
}  // namespace tovanik::watcher
