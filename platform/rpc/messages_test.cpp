// Message bodies: tables of malformed input that every decoder must refuse.
#include <gtest/gtest.h>

#include <functional>

#include "platform/automation/dispatch.h"
#include "platform/rpc/frame.h"
#include "platform/rpc/messages.h"
#include "platform/rpc/testing/no_objects.h"
#include "platform/rpc/value_codec.h"

namespace rpc {
namespace {

std::vector<uint8_t> Bytes(std::initializer_list<int> list) {
  std::vector<uint8_t> out;
  for (int b : list) out.push_back(static_cast<uint8_t>(b));
  return out;
}

struct BadBodyRow {
  const char* name;
  std::function<bool()> decodes;
};

TEST(MessagesTest, MalformedBodiesAreRefused) {
  std::vector<uint8_t> hello = EncodeHello(HelloMessage{kHelloMagic, 1, NewGuid(), 7, "e"});
  std::vector<uint8_t> helloBody(hello.begin() + kFrameHeaderSize, hello.end());
  auto withExtra = helloBody;
  withExtra.push_back(0);
  auto truncated = helloBody;
  truncated.pop_back();
  std::vector<uint8_t> longEndpoint(4 + 2000, 'a');
  std::vector<uint8_t> hugeText = helloBody;
  hugeText.resize(helloBody.size() - 5);
  for (uint8_t b : Bytes({0xD0, 0x07, 0, 0})) hugeText.push_back(b);  // endpoint length 2000
  hugeText.insert(hugeText.end(), 2000, 'x');
  const BadBodyRow rows[] = {
      {"hello with trailing byte", [&] { return DecodeHello(withExtra).ok(); }},
      {"hello truncated", [&] { return DecodeHello(truncated).ok(); }},
      {"hello endpoint over 1024 bytes", [&] { return DecodeHello(hugeText).ok(); }},
      {"release of no entries", [] { return DecodeRelease(Bytes({0, 0, 0, 0})).ok(); }},
      {"release count beyond body", [] { return DecodeRelease(Bytes({2, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0})).ok(); }},
      {"release of zero references", [] { return DecodeRelease(Bytes({1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0})).ok(); }},
      {"ping too short", [] { return DecodePing(Bytes({1, 2, 3})).ok(); }},
      {"goodbye text beyond body", [] { return DecodeGoodbye(Bytes({0, 0, 0, 0, 9, 0, 0, 0, 'a'})).ok(); }},
  };
  for (const BadBodyRow& row : rows) EXPECT_FALSE(row.decodes()) << row.name;
  EXPECT_TRUE(DecodeHello(helloBody).ok());
}

TEST(MessagesTest, CallAndReplyHeadersRefuseZeroIdsAndFlags) {
  WireWriter w;
  BeginCall(&w, CallHeader{0, 1, IID_IDispatch, 6});
  WireReader r(w.bytes().subspan(kFrameHeaderSize));
  CallHeader h;
  EXPECT_FALSE(DecodeCallHeader(&r, &h)) << "call id 0";
  WireWriter reply;
  BeginReply(&reply, ReplyHeader{5, 0, std::nullopt});
  reply.PatchU8(kFrameHeaderSize + 8, 2);  // the error flag must be 0 or 1
  WireReader rr(reply.bytes().subspan(kFrameHeaderSize));
  ReplyHeader rh;
  EXPECT_FALSE(DecodeReplyHeader(&rr, &rh)) << "error flag 2";
}

}  // namespace
}  // namespace rpc
