// The frame codec and the value lists: streams cut anywhere, and tables of malformed input with
// the error each must give.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>

#include "platform/automation/dispatch.h"
#include "platform/rpc/frame.h"
#include "platform/rpc/messages.h"
#include "platform/rpc/value_codec.h"

namespace rpc {
namespace {

std::vector<uint8_t> Bytes(std::initializer_list<int> list) {
  std::vector<uint8_t> out;
  for (int b : list) out.push_back(static_cast<uint8_t>(b));
  return out;
}

TEST(FrameAssemblerTest, CutsTheSameFramesFromAnySplitOfTheStream) {
  std::vector<uint8_t> stream = EncodeHello(HelloMessage{kHelloMagic, 1, NewGuid(), 7, "/tmp/x.sock"});
  std::vector<uint8_t> ping = EncodePing(FrameKind::kPing, 99);
  stream.insert(stream.end(), ping.begin(), ping.end());
  for (size_t chunk : {size_t{1}, size_t{3}, size_t{8}, stream.size()}) {
    FrameAssembler a;
    std::vector<FrameKind> kinds;
    for (size_t at = 0; at < stream.size(); at += chunk) {
      a.Append({stream.data() + at, std::min(chunk, stream.size() - at)});
      Frame f;
      while (a.Next(&f) == FrameAssembler::Status::kFrame) kinds.push_back(f.kind);
    }
    EXPECT_EQ(kinds, (std::vector<FrameKind>{FrameKind::kHello, FrameKind::kPing})) << "chunk " << chunk;
    EXPECT_EQ(a.buffered(), 0u);
  }
}

struct BadHeaderRow {
  const char* name;
  std::vector<uint8_t> bytes;
  const char* error;
};

TEST(FrameAssemblerTest, RefusesBadHeadersForGood) {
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

// Values without object references.
class NoObjects final : public ObjectMarshalContext {
 public:
  HRESULT WriteObject(WireWriter* w, IUnknown* p, REFIID) override {
    if (p) return E_NOTIMPL;
    w->U8(0);
    return S_OK;
  }
  HRESULT ReadObject(WireReader* r, REFIID, void** out) override {
    *out = nullptr;
    uint8_t present = 1;
    return r->U8(&present) && present == 0 ? S_OK : RPC_E_INVALID_DATA;
  }
};

struct BadValueRow {
  const char* name;
  std::vector<uint8_t> list;  // a value list
  HRESULT expected;
};

TEST(ValueCodecTest, MalformedValuesGiveAnErrorNeverACrash) {
  std::vector<uint8_t> deep;
  // 40 nested one-element arrays of variants.
  for (int i = 0; i < 40; ++i) {
    std::vector<uint8_t> level = Bytes({0x0C, 0x20, 1, 0, 1, 0, 0, 0, 0, 0, 0, 0});
    deep.insert(deep.end(), level.begin(), level.end());
  }
  deep.insert(deep.end(), {3, 0, 1, 0, 0, 0});
  std::vector<uint8_t> deepList = Bytes({1, 0});
  deepList.insert(deepList.end(), deep.begin() + 0, deep.end());
  const BadValueRow rows[] = {
      {"count over 256", Bytes({1, 1}), RPC_E_INVALID_DATA},
      {"count beyond the values", Bytes({2, 0, 3, 0, 1, 0, 0, 0}), RPC_E_INVALID_DATA},
      {"decimal", Bytes({1, 0, 14, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}), DISP_E_BADVARTYPE},
      {"byref tag", Bytes({1, 0, 3, 0x40, 0, 0, 0, 0}), DISP_E_BADVARTYPE},
      {"unknown tag", Bytes({1, 0, 99, 0}), DISP_E_BADVARTYPE},
      {"variant holding a variant", Bytes({1, 0, 12, 0, 12, 0, 3, 0, 1, 0, 0, 0}), DISP_E_BADVARTYPE},
      {"nine dimensions", Bytes({1, 0, 3, 0x20, 9, 0}), RPC_E_INVALID_DATA},
      {"elements beyond the frame", Bytes({1, 0, 3, 0x20, 1, 0, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0, 0}), RPC_E_INVALID_DATA},
      {"element count over the limit", Bytes({1, 0, 17, 0x20, 2, 0, 0, 0x10, 0, 0, 0, 0, 0, 0, 0, 0x10, 0, 0, 0, 0, 0, 0}),
       RPC_E_INVALID_DATA},
      {"upper bound overflows", Bytes({1, 0, 17, 0x20, 1, 0, 2, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0x7F, 1, 2}), RPC_E_INVALID_DATA},
      {"string beyond the frame", Bytes({1, 0, 8, 0, 5, 0, 0, 0, 'a', 0}), RPC_E_INVALID_DATA},
      {"nesting over 32 levels", deepList, RPC_E_INVALID_DATA},
      {"array of decimals", Bytes({1, 0, 14, 0x20, 1, 0, 1, 0, 0, 0, 0, 0, 0, 0}), DISP_E_BADVARTYPE},
  };
  NoObjects context;
  for (const BadValueRow& row : rows) {
    WireReader r(row.list);
    ValueReader values(&r, &context);
    VARIANT v;
    HRESULT hr = values.Variant(&v);
    if (SUCCEEDED(hr)) {
      VariantClear(&v);
      hr = values.Finish();
    }
    EXPECT_EQ(hr, row.expected) << row.name << ": " << HResultHex(hr);
    values.DiscardRest();
  }
}

TEST(ValueCodecTest, TypedReadsRefuseOtherTagsAndKeepTheListReadable) {
  NoObjects context;
  WireWriter w;
  ValueWriter out(&w, &context);
  out.Bstr(nullptr);
  out.I4(7);
  ASSERT_EQ(out.Finish(), S_OK);
  WireReader r(w.bytes());
  ValueReader in(&r, &context);
  int32_t i = 0;
  EXPECT_EQ(in.I4(&i), DISP_E_TYPEMISMATCH);  // the first value is a BSTR
  EXPECT_EQ(in.I4(&i), S_OK);
  EXPECT_EQ(i, 7);
  EXPECT_EQ(in.Finish(), S_OK);
}

TEST(ValueCodecTest, NullAndEmptyStringsStayApart) {
  NoObjects context;
  WireWriter w;
  ValueWriter out(&w, &context);
  BSTR empty = SysAllocStringLen(u"", 0);
  out.Bstr(nullptr);
  out.Bstr(empty);
  ASSERT_EQ(out.Finish(), S_OK);
  SysFreeString(empty);
  WireReader r(w.bytes());
  ValueReader in(&r, &context);
  BSTR a = reinterpret_cast<BSTR>(1), b = nullptr;
  ASSERT_EQ(in.Bstr(&a), S_OK);
  ASSERT_EQ(in.Bstr(&b), S_OK);
  EXPECT_EQ(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(SysStringLen(b), 0u);
  SysFreeString(b);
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
  NoObjects context;
  for (const VectorRow& row : rows) {
    std::ifstream in(std::string(source) + "/platform/rpc/testdata/frames/" + row.file, std::ios::binary);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_FALSE(bytes.empty()) << row.file;
    FrameAssembler a;
    a.Append(bytes);
    Frame f;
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
