// Message bodies: tables of malformed input that every decoder must refuse.
#include <gtest/gtest.h>

#include <functional>

#include "platform/automation/dispatch.h"
#include "platform/rpc/internal/frame.h"
#include "platform/rpc/internal/messages.h"
#include "platform/rpc/testing/no_objects.h"
#include "platform/rpc/internal/value_codec.h"

namespace rpc {
namespace {

std::vector<uint8_t> Bytes(std::initializer_list<int> list) {
  std::vector<uint8_t> out;
  for (int b : list) out.push_back(static_cast<uint8_t>(b));
  return out;
}

// The closure reduces decoders with different result types to one bool, so a single loop can run
// them all. It returns true when the decoder accepted the body.
struct BadBodyRow {
  const char* name;
  std::function<bool()> decodes;
};

// Starts from a valid HELLO body and spoils one thing per copy; the other messages are given as
// raw bytes, with numbers low byte first. The closures capture the local bodies by reference, so
// they must run before the test returns.
TEST(MessagesTest, MalformedBodiesAreRefused) {
  std::vector<uint8_t> hello = EncodeHello(HelloMessage{kHelloMagic, 1, NewGuid(), 7, "e"});
  std::vector<uint8_t> helloBody(hello.begin() + kFrameHeaderSize, hello.end());
  auto withExtra = helloBody;
  withExtra.push_back(0);
  auto truncated = helloBody;
  truncated.pop_back();
  std::vector<uint8_t> longEndpoint(4 + 2000, 'a');
  std::vector<uint8_t> hugeText = helloBody;
  // The last 5 bytes are the endpoint's 4-byte length and its single character "e". Replacing them
  // with length 0x07D0 = 2000 and 2000 characters gives a body that is consistent in itself, so
  // only the endpoint limit can refuse it.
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
  // The unspoiled body must decode; otherwise the HELLO rows could be refused for a reason other
  // than the one they name.
  EXPECT_TRUE(DecodeHello(helloBody).ok());
}

// BeginCall does not check the id, so it can build the bad header itself. The bad reply is made by
// patching a good one: its flag lies at body offset 8, after the 4-byte call id and the 4-byte
// result.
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

// CALL flags: bit 0, a chain id follows; bit 1, the call starts its chain (only with bit 0).
TEST(MessagesTest, CallFlagsCarryTheChain) {
  // The flags and the presence of the chain id are set separately, so a row can promise an id that
  // is not there.
  struct Row {
    const char* name;
    uint16_t flags;
    bool withChainId;
    uint64_t chain;
    bool decodes;
  };
  const Row rows[] = {
      {"no chain", 0, false, 0, true},
      {"a chain the call continues", 1, true, 0x1234, true},
      {"a chain the call starts", 3, true, 0x1234, true},
      {"starts without a chain", 2, false, 0, false},
      {"chain id 0", 1, true, 0, false},
      {"chain flag without the id", 1, false, 0, false},
      {"an unknown flag", 4, false, 0, false},
  };
  for (const Row& row : rows) {
    // Written field by field because BeginCall cannot produce the refused combinations, such as
    // flags 2 without a chain.
    WireWriter w;
    w.Restart(kFrameHeaderSize);
    w.U32(7);
    w.U64(1);
    w.Guid(IID_IDispatch);
    w.U16(6);
    w.U16(row.flags);
    if (row.withChainId) w.U64(row.chain);
    WireReader r(w.bytes().subspan(kFrameHeaderSize));
    CallHeader h;
    // Stops the test on a mismatch, since the checks below mean something only for a header that
    // was decoded. Refused rows end here.
    ASSERT_EQ(DecodeCallHeader(&r, &h), row.decodes) << row.name;
    if (!row.decodes) continue;
    EXPECT_EQ(h.chain, row.chain) << row.name;
    EXPECT_EQ(h.startsChain, (row.flags & 2) != 0) << row.name;
    // Nothing may be left over: with flags 1 or 3 the 8-byte chain id must have been consumed, and
    // with flags 0 the header ends at the flags.
    EXPECT_EQ(r.remaining(), 0u) << row.name;
    // And what BeginCall writes for that header reads back the same.
    WireWriter again;
    // Comparing whole buffers also catches a field written in another order or width, which
    // comparing decoded values could miss.
    BeginCall(&again, h);
    EXPECT_EQ(std::vector<uint8_t>(again.bytes().begin(), again.bytes().end()),
              std::vector<uint8_t>(w.bytes().begin(), w.bytes().end()))
        << row.name;
  }
}

}  // namespace
}  // namespace rpc
