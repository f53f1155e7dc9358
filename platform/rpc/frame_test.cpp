// The frame codec: streams cut anywhere, headers refused for good, and the sample vectors with
// the results their README gives.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>

#include "platform/automation/dispatch.h"
#include "platform/rpc/internal/frame.h"
#include "platform/rpc/internal/messages.h"
#include "platform/rpc/testing/no_objects.h"
#include "platform/rpc/internal/value_codec.h"

namespace rpc {
namespace {

// Takes ints so that byte tables can be written as plain numbers. Each value keeps only its low 8
// bits, so 256 would become 0.
std::vector<uint8_t> Bytes(std::initializer_list<int> list) {
  std::vector<uint8_t> out;
  for (int b : list) out.push_back(static_cast<uint8_t>(b));
  return out;
}

TEST(FrameAssemblerTest, CutsTheSameFramesFromAnySplitOfTheStream) {
  std::vector<uint8_t> stream = EncodeHello(HelloMessage{kHelloMagic, 1, NewGuid(), 7, "/tmp/x.sock"});
  std::vector<uint8_t> ping = EncodePing(FrameKind::kPing, 99);
  stream.insert(stream.end(), ping.begin(), ping.end());
  // Chunks of 1 put a cut at each byte, 3 never lines up with the 8-byte header, 8 delivers the
  // first header without any body, and the full size brings both frames in one Append.
  for (size_t chunk : {size_t{1}, size_t{3}, size_t{8}, stream.size()}) {
    FrameAssembler a;
    std::vector<FrameKind> kinds;
    for (size_t at = 0; at < stream.size(); at += chunk) {
      // The last chunk is trimmed so that the span does not run past the stream's end. One Append
      // can complete several frames, so Next is drained after each.
      a.Append({stream.data() + at, std::min(chunk, stream.size() - at)});
      Frame f;
      while (a.Next(&f) == FrameAssembler::Status::kFrame) kinds.push_back(f.kind);
    }
    EXPECT_EQ(kinds, (std::vector<FrameKind>{FrameKind::kHello, FrameKind::kPing})) << "chunk " << chunk;
    EXPECT_EQ(a.buffered(), 0u);
  }
}

TEST(FrameAssemblerTest, LargeFrameArrivesWholeFromAnySplitOfTheStream) {
  // A body above the size that gets a buffer of its own, between two small frames.
  std::vector<uint8_t> body(FrameAssembler::kDirectBodyBytes * 3 + 5);
  // A plain i * 7 would repeat every 256 bytes and hide a block copied to the wrong place. The i /
  // 251 term shifts the pattern: byte 0 is 0, byte 256 is 1.
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<uint8_t>(i * 7 + i / 251);
  std::vector<uint8_t> stream = EncodePing(FrameKind::kPing, 1);
  std::vector<uint8_t> large = EncodeFrame(FrameKind::kCall, body);
  std::vector<uint8_t> pong = EncodePing(FrameKind::kPong, 2);
  stream.insert(stream.end(), large.begin(), large.end());
  stream.insert(stream.end(), pong.begin(), pong.end());
  // With chunks of 65539 the fourth Append holds the body's last 20 bytes and the whole 16-byte
  // PONG, so bytes after a large body must be kept for the next frame. The full size delivers the
  // body complete, without the partly received state.
  for (size_t chunk : {size_t{7}, size_t{4096}, FrameAssembler::kDirectBodyBytes + 3, stream.size()}) {
    FrameAssembler a;
    std::vector<FrameKind> kinds;
    std::vector<uint8_t> got;
    size_t fed = 0;
    for (size_t at = 0; at < stream.size(); at += chunk) {
      const size_t n = std::min(chunk, stream.size() - at);
      a.Append({stream.data() + at, n});
      fed += n;
      Frame f;
      while (a.Next(&f) == FrameAssembler::Status::kFrame) {
        kinds.push_back(f.kind);
        if (f.kind == FrameKind::kCall) got = f.body;
      }
      // What has arrived is held until it is handed out, no more and no less.
      size_t handedOut = 0;
      // PING and PONG take 16 bytes each, an 8-byte header and an 8-byte nonce. A partly received
      // large body must still count its header as buffered for the sum to match.
      for (FrameKind k : kinds) handedOut += kFrameHeaderSize + (k == FrameKind::kCall ? body.size() : 8);
      ASSERT_EQ(a.buffered() + handedOut, fed) << "chunk " << chunk << " at " << at;
    }
    EXPECT_EQ(kinds, (std::vector<FrameKind>{FrameKind::kPing, FrameKind::kCall, FrameKind::kPong})) << "chunk " << chunk;
    EXPECT_TRUE(got == body) << "chunk " << chunk;
    EXPECT_EQ(a.buffered(), 0u) << "chunk " << chunk;
  }
}

struct BadHeaderRow {
  const char* name;
  std::vector<uint8_t> bytes;
  const char* error;
};

TEST(FrameAssemblerTest, RefusesBadHeadersForGood) {
  // Each row is a bare header: the body length in four little-endian bytes, then the kind, then
  // bytes that must be zero here. The last length is 0x04000001, one above kMaxFrameBody, and no
  // body follows, so the refusal has to come from the header alone.
  const BadHeaderRow rows[] = {
      {"unknown kind", Bytes({0, 0, 0, 0, 9, 0, 0, 0}), "unknown frame kind 9"},
      {"kind zero", Bytes({0, 0, 0, 0, 0, 0, 0, 0}), "unknown frame kind 0"},
      {"flags set", Bytes({0, 0, 0, 0, 2, 1, 0, 0}), "non-zero frame flags"},
      {"reserved set", Bytes({0, 0, 0, 0, 2, 0, 0, 4}), "non-zero frame flags"},
      {"over 64 MiB", Bytes({1, 0, 0, 4, 2, 0, 0, 0}), "exceeds the limit"},
  };
  for (const BadHeaderRow& row : rows) {
    FrameAssembler a;
    a.Append(row.bytes);
    Frame f;
    EXPECT_EQ(a.Next(&f), FrameAssembler::Status::kError) << row.name;
    EXPECT_NE(a.error().find(row.error), std::string::npos) << row.name << ": " << a.error();
    // Still an error after more bytes: the stream cannot be resynchronised.
    a.Append(EncodePing(FrameKind::kPing, 1));
    EXPECT_EQ(a.Next(&f), FrameAssembler::Status::kError) << row.name;
  }
}

struct VectorRow {
  const char* file;
  bool framesOk;  // every frame cuts without an assembler error
  HRESULT values;  // what the last CALL or REPLY value list gives
};

TEST(FrameVectorsTest, SampleFilesGiveTheirDocumentedResults) {
  const char* source = std::getenv("VANTORO_SOURCE_DIR");
  if (!source) GTEST_SKIP() << "VANTORO_SOURCE_DIR is not set";
  const VectorRow rows[] = {
      {"hello.bin", true, S_OK},
      {"call_invoke_value_arrays.bin", true, S_OK},
      {"reply_with_error_info.bin", true, S_OK},
      {"nested_arrays.bin", true, S_OK},
      {"bad_oversized_frame.bin", false, S_OK},
      {"bad_unknown_kind.bin", false, S_OK},
      {"bad_array_count_beyond_frame.bin", true, RPC_E_INVALID_DATA},
      {"bad_truncated_string.bin", true, RPC_E_INVALID_DATA},
  };
  testing::NoObjects context;
  for (const VectorRow& row : rows) {
    std::ifstream in(std::string(source) + "/platform/rpc/testdata/frames/" + row.file, std::ios::binary);
    // The extra parentheses around the first iterator keep this from being parsed as a function
    // declaration.
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // A file that cannot be opened also reads as empty. Without this check it would give no frames
    // and pass the rows that expect S_OK.
    ASSERT_FALSE(bytes.empty()) << row.file;
    FrameAssembler a;
    a.Append(bytes);
    Frame f;
    // Declared outside the loop because the check after it must tell kNeedMore, the normal end of
    // the input, from kError.
    FrameAssembler::Status status;
    HRESULT values = S_OK;
    while ((status = a.Next(&f)) == FrameAssembler::Status::kFrame) {
      if (f.kind != FrameKind::kCall && f.kind != FrameKind::kReply) continue;
      WireReader r(f.body);
      CallHeader ch;
      ReplyHeader rh;
      ASSERT_TRUE(f.kind == FrameKind::kCall ? DecodeCallHeader(&r, &ch) : DecodeReplyHeader(&r, &rh)) << row.file;
      ValueReader list(&r, &context);
      values = S_OK;
      // Stops at the first failure, so that a later value cannot overwrite the result being
      // checked.
      while (list.left() > 0 && SUCCEEDED(values)) {
        VARIANT v;
        values = list.Variant(&v);
        if (values == DISP_E_TYPEMISMATCH) values = S_OK;  // a VT_CLSID value
        if (SUCCEEDED(values)) VariantClear(&v);
      }
    }
    EXPECT_EQ(status != FrameAssembler::Status::kError, row.framesOk) << row.file << ": " << a.error();
    EXPECT_EQ(values, row.values) << row.file << ": " << HResultHex(values);
  }
}

}  // namespace
}  // namespace rpc
